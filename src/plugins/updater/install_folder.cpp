#include "plugins/updater/install_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kavuno::plugins::updater::install_folder {

namespace fs = std::filesystem;

namespace {

bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Gives this user's read-only folders below `p` (and `p`) back their owner's rights.
void open_up(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid == geteuid() && (st.st_mode & 0700) != 0700)
    chmod(p.c_str(), (st.st_mode & 07777) | 0700);
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    open_up(it->path());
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
  if (fd < 0) return "it is not a folder";
  auto why = missing_part_at(fd);
  close(fd);
  return why;
}

std::optional<std::string> missing_part_at(int dirfd) {
  struct stat st {};
  if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return "it is not a folder";
  const std::string program(kExecutableName), marker(kMarkerName);
  if (fstatat(dirfd, program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return "it holds no program `" + program + "`";
  if (fstatat(dirfd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return "it holds no `" + marker + "` file";
  return std::nullopt;
}

bool remove_tree_at(int dirfd, const char* name) {
  if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    ok = remove_tree_at(fd, e->d_name) && ok;
  }
  closedir(dir);
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

bool remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (!ec) return true;
  open_up(p);
  ec.clear();
  fs::remove_all(p, ec);
  return !ec;
}

std::string previous_version_name(const fs::path& target) {
  fs::path name = target.filename();
  if (name.empty()) name = target.parent_path().filename();
  std::string out = name.stem().native() + " (previous version)";
  if (name.has_extension()) out += name.extension().native();
  return out;
}

fs::path free_backup_path(const fs::path& target) {
  fs::path first = target.parent_path() / previous_version_name(target);
  if (!exists_nofollow(first)) return first;
  const fs::path name = target.filename();
  for (int n = 2; n < 1000; ++n) {
    std::string numbered = name.stem().native() + " (previous version " + std::to_string(n) + ")";
    if (name.has_extension()) numbered += name.extension().native();
    fs::path candidate = target.parent_path() / numbered;
    if (!exists_nofollow(candidate)) return candidate;
  }
  return first;  // taken: the move refuses it and nothing changes
}

FsOps FsOps::real() {
  FsOps ops;
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  ops.rename = [](const fs::path& a, const fs::path& b) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return 0;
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
  if (err != 0) (void)ops.rename(backup, target);
  return err;
}

void discard_backup(const fs::path& backup, const fs::path& staging, const FsOps& ops) {
  remove_tree(ops.rename(backup, staging) == 0 ? staging : backup);
}

}  // namespace kavuno::plugins::updater::install_folder
