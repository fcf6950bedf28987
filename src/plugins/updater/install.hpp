// Install internals: unpacking, the privileged command texts and the bundle replacement, with a
// seam for the two rename calls so that their rare failures can be shown in tests.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/updater/updater.hpp"

namespace kavuno::plugins::updater::install_detail {

// A single-quoted shell word: UTF-8 (lossy), each "'" as "'\''".
std::string shell_quote(std::string_view text);

// An AppleScript string literal: "\" doubled, '"' escaped, enclosed in double quotes.
std::string applescript_string(std::string_view text);

// The JavaScript for Automation program that swaps its two arguments with renamex_np.
inline constexpr std::string_view kBundleSwapScript =
    "function run(argv) {\n"
    "  ObjC.import(\"stdio\");\n"
    "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
    "}";

// The privileged shell command around a swap step that prints "swapped" or "failed".
std::string privileged_command(std::string_view swap_step, const std::filesystem::path& updated,
                               const std::filesystem::path& target,
                               const std::filesystem::path& backup);

// macOS: the command with the osascript swap step, and the AppleScript that runs it as
// administrator.
std::string macos_privileged_command(const std::filesystem::path& updated,
                                     const std::filesystem::path& target,
                                     const std::filesystem::path& backup);
std::string macos_privileged_applescript(const std::filesystem::path& updated,
                                         const std::filesystem::path& target,
                                         const std::filesystem::path& backup);

// Here: the same command with `mv --exchange` as the swap step (coreutils that lack it print
// "failed", which takes the move branch).
std::string linux_privileged_command(const std::filesystem::path& updated,
                                     const std::filesystem::path& target,
                                     const std::filesystem::path& backup);

// "X.app" -> "X (previous version).app"; "X" -> "X (previous version)".
std::string previous_version_name(const std::filesystem::path& target);

// Unpacks a gzip tar from memory into `dir`, dropping each entry's first path component. Entries
// that would land outside `dir` are refused. On a failure while writing, `dir` is left for the
// caller to remove.
std::expected<void, UpdateError> unpack(std::span<const std::byte> archive,
                                        const std::filesystem::path& dir);

// The rename calls install makes; each returns 0 or an errno value.
struct FsOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;

  static FsOps real();
};

struct InstallOptions {
  MainThreadRunner run_on_main_thread;  // empty: the privileged step runs on the calling thread
  FsOps ops = FsOps::real();
  // Runs "/bin/sh -c <command>" as administrator; its first element is the program.
  std::vector<std::string> privileged_launcher = {"/usr/bin/pkexec"};
};

std::expected<void, UpdateError> install_bundle(const std::filesystem::path& target,
                                                std::span<const std::byte> archive,
                                                const InstallOptions& options);

}  // namespace kavuno::plugins::updater::install_detail
