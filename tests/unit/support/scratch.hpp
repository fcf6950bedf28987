// The tests' scratch folders in the system's temporary folder, "<prefix>-<pid>-XXXXXX": a test
// killed at its timeout cannot remove its own, so a later test process does.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace kavuno::testing {

inline constexpr std::string_view UNIT_SCRATCH_PREFIX = "kavuno-test";
inline constexpr std::string_view E2E_SCRATCH_PREFIX = "kavuno-e2e";

// Long enough that a folder another test process has just handed over (or kept and is about to
// look at) is never swept from under it.
inline constexpr std::chrono::seconds SCRATCH_IDLE = std::chrono::minutes(5);

// A new folder "<prefix>-<pid>-XXXXXX" in `parent`, `prefix` one of the two above. The first
// call in a process sweeps the system's temporary folder first.
std::filesystem::path make_scratch_folder(
    std::string_view prefix,
    const std::filesystem::path& parent = std::filesystem::temp_directory_path());

// Marks a folder kept on purpose (a failed test's, to be looked at): no sweep removes it.
void keep_scratch_folder(const std::filesystem::path& folder);

// Removes the scratch folders in `parent` that are the user's, whose process has ended, that
// nothing has changed in for `idle`, and that were not kept on purpose.
void sweep_scratch_folders(const std::filesystem::path& parent, std::chrono::seconds idle);

// For tests of the sweep: a pid that ran a moment ago and runs no more, and setting an entry's
// own times (a link's, not its target's) `by` into the past (false when they cannot be set).
pid_t ended_pid();
bool age(const std::filesystem::path& path, std::chrono::seconds by);

}  // namespace kavuno::testing
