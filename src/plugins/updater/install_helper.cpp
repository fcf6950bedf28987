// The privileged step of an update install, run as root through pkexec from the install folder
// itself (never from the user's staging folder):
//   kavuno-install-helper UPDATED TARGET BACKUP
// It takes the unpacked folder out of the user's reach into the target's parent, makes it root's
// and writable by nobody else, checks it holds the program, and exchanges it with the target.
// Exit status 0 when the new folder is in place; 1 otherwise, with the old folder at TARGET, or
// at BACKUP (a free name beside it) when the move fallback could not put it back.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plugins/updater/install_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace folder = kavuno::plugins::updater::install_folder;

constexpr std::string_view kIncomingPrefix = ".kavuno-incoming-";

int fail(const std::string& why) {
  std::fprintf(stderr, "kavuno-install-helper: %s\n", why.c_str());
  return 1;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Makes the tree root's and writable by root alone, from the top down: once a folder is root's,
// nobody else can swap what lies in it. Everything must belong to `owner`, the user who unpacked
// it, so that a link to somebody else's file is never touched.
bool freeze(int dirfd, uid_t owner, int depth = 0) {
  struct stat st {};
  if (depth > 256 || fstat(dirfd, &st) != 0 || st.st_uid != owner) return false;
  if (fchown(dirfd, 0, 0) != 0 || fchmod(dirfd, st.st_mode & 0755) != 0) return false;
  int copy = dup(dirfd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    ok = fstatat(dirfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && est.st_uid == owner;
    if (!ok) break;
    if (S_ISDIR(est.st_mode)) {
      Fd sub(openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = sub.fd >= 0 && freeze(sub.fd, owner, depth + 1);
    } else if (S_ISLNK(est.st_mode)) {
      ok = fchownat(dirfd, e->d_name, 0, 0, AT_SYMLINK_NOFOLLOW) == 0;
    } else if (S_ISREG(est.st_mode)) {
      Fd file(openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      ok = file.fd >= 0 && fchown(file.fd, 0, 0) == 0 && fchmod(file.fd, est.st_mode & 0755) == 0;
    } else {
      ok = false;
    }
    if (!ok) break;
  }
  closedir(dir);
  return ok;
}

// Incoming folders of helpers that were killed: nobody holds their lock. Whoever owns the top
// one (a helper killed while taking it over leaves it its user's), only root made it here.
void remove_stale_incoming(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with(kIncomingPrefix)) continue;
    Fd fd(open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd >= 0 && flock(fd.fd, LOCK_EX | LOCK_NB) == 0) folder::remove_tree(it->path());
  }
}

void renew_time(const fs::path& p) { utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }

int run(const fs::path& updated, const fs::path& target, const fs::path& backup) {
  if (!updated.is_absolute() || !target.is_absolute() ||
      backup.parent_path() != target.parent_path() || target.filename().empty())
    return fail("usage: kavuno-install-helper UPDATED TARGET BACKUP (absolute paths)");
  if (!folder::has_marker(target))
    return fail(target.native() + " is not an install folder of this program");
  const fs::path parent = target.parent_path();
  remove_stale_incoming(parent);

  // An empty folder of a free name, which the rename then replaces.
  std::string tmpl = (parent / (std::string(kIncomingPrefix) + "XXXXXX")).native();
  if (!mkdtemp(tmpl.data())) return fail(parent.native() + ": " + folder::errno_text(errno));
  const fs::path incoming = tmpl;
  if (std::rename(updated.c_str(), incoming.c_str()) != 0) {
    int err = errno;
    rmdir(incoming.c_str());
    return fail(updated.native() + ": " + folder::errno_text(err));
  }
  Fd fd(open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  auto give_up = [&](const std::string& why) {
    folder::remove_tree(incoming);
    return fail(why);
  };
  if (fd.fd < 0 || flock(fd.fd, LOCK_SH) != 0 || fstat(fd.fd, &st) != 0)
    return give_up(updated.native() + " is not a folder");
  if (!freeze(fd.fd, st.st_uid))
    return give_up(updated.native() + " holds what its user may not hand over");
  if (auto why = folder::missing_part(incoming))
    return give_up("the new folder is not the program's: " + *why);

  const auto ops = folder::FsOps::real();
  int err = ops.exchange(incoming, target);
  if (err == 0) {
    renew_time(target);
    folder::remove_tree(incoming);  // the old folder now
    return 0;
  }
  if (err == EACCES || err == EPERM) return give_up(folder::errno_text(err));
  err = folder::move_into_place(incoming, target, backup, ops);
  if (err != 0) return give_up(folder::errno_text(err));
  renew_time(target);
  folder::discard_backup(backup, incoming, ops);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kavuno-install-helper UPDATED TARGET BACKUP");
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
