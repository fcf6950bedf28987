/*
 * Checks whether a folder can serve as the install folder, removes trees without following links
 * or crossing mounts, names backups, and provides the rename calls. Every check uses lstat,
 * fstatat with AT_SYMLINK_NOFOLLOW or O_NOFOLLOW, so a link never passes as a folder or file.
 * remove_below walks a tree through descriptors, one recursion per level, and compares statx
 * mounts to stay on one mount. FsOps::real supplies the renameat2 exchange and no-replace rename,
 * and move_into_place and discard_backup act only through the ops they are given.
 */
#include "plugins/updater/install_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace kavuno::plugins::updater::install_folder {

namespace fs = std::filesystem;

namespace {

// lstat does not follow the link, so a dangling link still counts as present.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool has_marker(const fs::path& folder) {
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         lstat((folder / kMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> missing_part(const fs::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW makes a link fail here, even a link to a valid folder.
  if (fd < 0) return "it is not a folder";
  auto why = missing_part_at(fd);
  close(fd);
  return why;
}

std::optional<std::string> missing_part_at(int dirfd) {
  struct stat st {};
  if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return "it is not a folder";
  const std::string program(kExecutableName), marker(kMarkerName);
  // The program must be a regular file with the owner's execute bit set; a link to one fails
  // because fstatat does not follow it.
  if (fstatat(dirfd, program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return "it holds no program `" + program + "`";
  if (fstatat(dirfd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return "it holds no `" + marker + "` file";
  return std::nullopt;
}

namespace {

// Where a folder lies: its device and, where the kernel says, its mount.
struct Mount {
  std::uint64_t dev = 0;
  std::uint64_t id = 0;
  friend bool operator==(const Mount&, const Mount&) = default;
};

std::optional<Mount> mount_of(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  // Without STATX_MNT_ID in the mask the id is 0, so two folders then compare by device alone.
  return Mount{makedev(sx.stx_dev_major, sx.stx_dev_minor),
               (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0};
}

// A folder of this user's that its owner may not enter: opened up for the removal.
int open_up_at(int dirfd, const char* name) {
  struct stat st {};
  // Only this user's own folders are opened up: owner rwx is added and the other mode bits are
  // kept; any other owner, or anything that is not a folder, gives -1.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || fchmodat(dirfd, name, (st.st_mode & 07777) | 0700, 0) != 0)
    return -1;
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `name` in `dirfd`. A folder is entered only when it lies on `within` (the first
// folder's own mount when absent): a mount inside is left alone, not emptied.
bool remove_below(int dirfd, const char* name, std::optional<Mount> within, bool open_up) {
  // A single unlink removes files and links; only a folder, or an access refusal in open_up mode,
  // goes on to be entered.
  if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM && !(open_up && errno == EACCES)) return false;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && open_up) fd = open_up_at(dirfd, name);
  if (fd < 0) return false;
  auto here = mount_of(fd);
  // The top call passes nullopt, so its own mount becomes `within` for everything below it; an
  // unreadable or different mount is left whole.
  if (!here || (within && *here != *within)) {
    close(fd);
    return false;
  }
  if (open_up) {
    // Its entries can only go when the folder may be written.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0700) != 0700)
      fchmod(fd, (st.st_mode & 07777) | 0700);
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Writing `&& ok` after the call makes the call run even after a failure, so as much as
    // possible is removed while the failure is still remembered.
    ok = remove_below(fd, e->d_name, here, open_up) && ok;
  }
  closedir(dir);
  // The folder itself goes last, and this fails if anything inside was left.
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

bool remove_tree_at(int dirfd, const char* name) {
  return remove_below(dirfd, name, std::nullopt, false);
}

bool remove_tree(const fs::path& p) {
  return remove_below(AT_FDCWD, p.c_str(), std::nullopt, true);
}

std::string previous_version_name(const fs::path& target, int n) {
  fs::path name = target.filename();
  // A target ending in "/" has an empty filename, so "/a/X.app/" yields "X.app"; with n = 2 the
  // result is "X (previous version 2).app".
  if (name.empty()) name = target.parent_path().filename();
  std::string out = name.stem().native() + " (previous version";
  if (n > 1) out += " " + std::to_string(n);
  out += ")";
  if (name.has_extension()) out += name.extension().native();
  return out;
}

namespace {

fs::path previous_version_path(const fs::path& target, int n) {
  return target.parent_path() / previous_version_name(target, n);
}

}  // namespace

fs::path free_backup_path(const fs::path& target) {
  for (int n = 1; n <= kPreviousVersionNames; ++n) {
    fs::path candidate = previous_version_path(target, n);
    if (!exists_nofollow(candidate)) return candidate;
  }
  return previous_version_path(target, 1);  // taken: the move refuses it and nothing changes
}

FsOps FsOps::real() {
  FsOps ops;
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  ops.rename = [](const fs::path& a, const fs::path& b) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL leads to the fallback; any other error is returned as it is.
    if (errno != EINVAL) return errno;
    // A filesystem without the flag: check, then rename.
    if (exists_nofollow(b)) return EEXIST;
    return std::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
  };
  return ops;
}

int move_into_place(const fs::path& updated, const fs::path& target, const fs::path& backup,
                    const FsOps& ops) {
  if (int err = ops.rename(target, backup); err != 0) return err;
  int err = ops.rename(updated, target);
  // The result of the restore is ignored, so the caller sees the second move's errno; if the
  // restore also fails, the old folder stays at `backup`.
  if (err != 0) (void)ops.rename(backup, target);
  return err;
}

void discard_backup(const fs::path& backup, const fs::path& staging, const FsOps& ops) {
  // When the rename to staging fails, the backup is removed where it lies.
  remove_tree(ops.rename(backup, staging) == 0 ? staging : backup);
}

}  // namespace kavuno::plugins::updater::install_folder
