// Install internals: unpacking, the macOS privileged command texts and the bundle replacement,
// with a seam for the rename calls so that their rare failures can be shown in tests.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/updater/install_folder.hpp"
#include "plugins/updater/unpack.hpp"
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

// unpack_at on the folder `dir` (not a link), with the updater's rules: set-user-id, set-group-id
// and sticky bits dropped. On a failure while writing, `dir` is left for the caller to remove.
std::expected<void, UpdateError> unpack(std::span<const std::byte> archive,
                                        const std::filesystem::path& dir);

struct InstallOptions {
  MainThreadRunner run_on_main_thread;  // empty: the privileged step runs on the calling thread
  install_folder::FsOps ops = install_folder::FsOps::real();
  // Runs the privileged helper with its arguments as administrator; empty: runs it as is.
  std::vector<std::string> privileged_launcher = {"/usr/bin/pkexec"};
  // The release's signature (base64), which the helper checks the archive against itself.
  std::string signature;
};

// Why pkexec must not run `helper`, or nullopt when only root can change it and every folder
// above it. A sticky folder counts as root's for root's entries, except the one that holds the
// install folder, where the helper renames.
std::optional<std::string> untrusted_helper(const std::filesystem::path& helper);

// Staging folders of earlier installs of this user in `base` that no install is using.
void remove_stale_staging(const std::filesystem::path& base);

// Where staging may go, in order of preference: the temporary folder, /var/tmp, the parent.
std::vector<std::filesystem::path> staging_candidates(const std::filesystem::path& target);

std::expected<void, UpdateError> install_bundle(const std::filesystem::path& target,
                                                std::span<const std::byte> archive,
                                                const InstallOptions& options);

}  // namespace kavuno::plugins::updater::install_detail
