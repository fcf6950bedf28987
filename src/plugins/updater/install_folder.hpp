// The install folder: what marks it as the program's own, what a new one must hold, and the
// renames that put a new one in its place. Shared by the updater and its privileged helper, so it
// uses nothing but the C++ library.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavuno::plugins::updater::install_folder {

inline constexpr std::string_view kExecutableName = KAVUNO_EXECUTABLE_NAME;
// The version of the program, and so of the install folder it runs from.
inline constexpr std::string_view kProgramVersion = KAVUNO_PROGRAM_VERSION;
inline constexpr std::string_view kMarkerName = KAVUNO_INSTALL_MARKER;
// The privileged helper, relative to the install folder.
inline constexpr std::string_view kHelperPath = KAVUNO_INSTALL_HELPER;

std::string errno_text(int err);

// An owned descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether `folder` is a real folder (not a link) holding the marker file.
bool has_marker(const std::filesystem::path& folder);

// Why `folder` cannot be an install folder (no executable, no marker), or nullopt when it can.
std::optional<std::string> missing_part(const std::filesystem::path& folder);
// The same for the folder open at `dirfd`.
std::optional<std::string> missing_part_at(int dirfd);

// Removes `name` in the folder open at `dirfd` with everything below it, never following a link
// and never entering another mount (a mount point inside is left as it is). False when something
// is left.
bool remove_tree_at(int dirfd, const char* name);

// The same for a path; folders of this user that are read-only are made writable first.
bool remove_tree(const std::filesystem::path& p);

// "X.app" -> "X (previous version).app"; "X" -> "X (previous version)"; numbered from the second
// on: "X (previous version 2)".
std::string previous_version_name(const std::filesystem::path& target, int n = 1);
// How many previous-version names there are to try.
inline constexpr int kPreviousVersionNames = 999;

// A name in the target's own parent for the old folder while the new one moves in: the previous
// version name, numbered from 2 when it is taken.
std::filesystem::path free_backup_path(const std::filesystem::path& target);

// The rename calls a replacement makes; each returns 0 or an errno value.
struct FsOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> exchange;
  // Never replaces what is at `to`.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;

  static FsOps real();
};

// When the exchange is refused: moves the target to `backup`, then `updated` to the target; when
// the second move fails, the backup goes back. Returns 0 or the failing move's errno value.
int move_into_place(const std::filesystem::path& updated, const std::filesystem::path& target,
                    const std::filesystem::path& backup, const FsOps& ops);

// Removes the old folder that a move left at `backup`: first renamed to `staging`, a free path in
// a staging folder, so that an interruption leaves it where the next install's clean-up looks.
void discard_backup(const std::filesystem::path& backup, const std::filesystem::path& staging,
                    const FsOps& ops);

}  // namespace kavuno::plugins::updater::install_folder
