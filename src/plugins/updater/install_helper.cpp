// The privileged step of an update install, run as root through pkexec from the install folder
// itself:
//   kavuno-install-helper SIGNATURE < ARCHIVE
// SIGNATURE is the release's minisign signature (base64, as the manifest carries it), ARCHIVE the
// signed gzip tar. The helper trusts nothing its caller can change once it runs: it reads the
// archive once into its own memory, verifies that copy with the public key compiled into it,
// refuses a release not newer than itself, and unpacks it into a new root-owned folder beside the
// install folder, which it then exchanges with the install folder. The install folder is the one
// the helper lies in, found from its own executable; no argument names a place on disk.
// Exit status 0 when the new version is in place. Otherwise a message on standard error, and
// exit status 2, with the path on standard output, when the old version could not be put back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "plugins/updater/install_folder.hpp"
#include "plugins/updater/unpack.hpp"
#include "plugins/updater/verify.hpp"

namespace {

namespace folder = kavuno::plugins::updater::install_folder;
namespace updater = kavuno::plugins::updater;

constexpr std::string_view kPubkey = KAVUNO_HELPER_PUBKEY;
constexpr std::string_view kVersion = KAVUNO_HELPER_VERSION;
constexpr std::string_view kIncomingPrefix = ".kavuno-incoming-";
// A minisign signature file in base64 is a few hundred bytes; its trusted comment is short.
constexpr std::size_t kMaxSignatureBytes = std::size_t{16} * 1024;

constexpr int kFailed = 1;
constexpr int kPreviousVersionLeft = 2;

struct Failure {
  std::string why;
  int status = kFailed;
};

using folder::Fd;

using folder::errno_text;

// Only root may change it: root's, and writable by nobody else (a sticky folder keeps others
// from renaming root's entries).
bool roots_alone(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (S_ISDIR(st.st_mode)) return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
  return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0;
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The install folder: open, with the folder it lies in and its name there.
struct InstallFolder {
  Fd parent;
  Fd self;
  std::string name;
  std::string path;  // for messages
};

// The helper's own place, walked from the root one folder at a time without following a link,
// checked to be the running executable, and checked that only root can change any of it.
std::expected<InstallFolder, Failure> own_install_folder() {
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size())
    return std::unexpected(Failure{"cannot find its own executable"});
  exe.resize(static_cast<std::size_t>(n));
  const auto comps = split(exe);
  const auto tail = split(folder::kHelperPath);
  // Above the helper's own path: at least the install folder.
  if (exe.front() != '/' || comps.size() < tail.size() + 1 ||
      !std::equal(tail.begin(), tail.end(), comps.end() - static_cast<long>(tail.size())))
    return std::unexpected(Failure{exe + " is not an install folder's helper"});
  const std::size_t folder_at = comps.size() - tail.size() - 1;

  InstallFolder out;
  Fd cur(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_at == 0) out.parent = Fd(fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
  std::string path;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    struct stat st {};
    if (cur.get() < 0 || fstat(cur.get(), &st) != 0 || !roots_alone(st))
      return std::unexpected(Failure{exe + " is not in a place only root can change (" +
                                     (path.empty() ? "/" : path) + ")"});
    path += "/" + comps[i];
    if (i + 1 == comps.size()) {
      struct stat own {
      }, running{};
      if (fstatat(cur.get(), comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !roots_alone(st))
        return std::unexpected(Failure{exe + " is not in a place only root can change"});
      if (stat("/proc/self/exe", &running) != 0 ||
          fstatat(cur.get(), comps[i].c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 ||
          own.st_dev != running.st_dev || own.st_ino != running.st_ino)
        return std::unexpected(Failure{exe + " is not the running helper"});
      break;
    }
    Fd next(openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return std::unexpected(Failure{path + ": " + errno_text(errno) + " (a link is refused)"});
    if (i + 1 == folder_at) out.parent = Fd(fcntl(next.get(), F_DUPFD_CLOEXEC, 0));
    if (i == folder_at) {
      out.self = Fd(fcntl(next.get(), F_DUPFD_CLOEXEC, 0));
      out.name = comps[i];
      out.path = path;
    }
    cur = std::move(next);
  }
  if (out.parent.get() < 0 || out.self.get() < 0)
    return std::unexpected(Failure{"cannot open its install folder"});
  struct stat st {};
  if (fstatat(out.self.get(), std::string(folder::kMarkerName).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !S_ISREG(st.st_mode))
    return std::unexpected(Failure{out.path + " is not an install folder of this program"});
  return out;
}

// Standard input, read once into this process's memory, bounded like a download.
std::expected<std::vector<std::byte>, Failure> read_archive() {
  std::vector<std::byte> bytes;
  std::vector<std::byte> chunk(1 << 20);
  for (;;) {
    ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(Failure{"cannot read the update archive: " + errno_text(errno)});
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > updater::kMaxArchiveBytes - bytes.size())
      return std::unexpected(Failure{"the update archive is longer than the limit of " +
                                     std::to_string(updater::kMaxArchiveBytes) + " bytes"});
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

// The signature holds, and it names a version newer than this helper's: an older signed release
// cannot be replayed to downgrade the program as root.
std::expected<void, Failure> verify(std::span<const std::byte> archive,
                                    std::string_view signature) {
  auto trusted = updater::verify_minisign(archive, signature, kPubkey);
  if (!trusted) return std::unexpected(Failure{trusted.error().text()});
  auto signed_text = updater::signed_version(*trusted);
  if (!signed_text)
    return std::unexpected(
        Failure{"the update signature does not name the version it was signed for (a "
                "\"version:\" field in its trusted comment), which an update installed with "
                "administrator rights needs"});
  std::string_view bare = *signed_text;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  auto release = kavuno::base::parse_version(bare);
  auto installed = kavuno::base::parse_version(kVersion);
  if (!release || !installed)
    return std::unexpected(Failure{"the update is signed for version " + std::string(*signed_text) +
                                   ", which is not a semantic version"});
  if (kavuno::base::compare(*release, *installed) != std::strong_ordering::greater)
    return std::unexpected(Failure{"the update is signed for version " + std::string(*signed_text) +
                                   ", which is not newer than the installed version " +
                                   std::string(kVersion)});
  return {};
}

bool exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames within `dirfd` without replacing anything; 0 or an errno value.
int rename_noreplace(int dirfd, const std::string& from, const std::string& to) {
  if (renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A filesystem without the flag: check, then rename.
  if (exists_at(dirfd, to)) return EEXIST;
  return renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0 ? 0 : errno;
}

// Incoming folders of helpers that were killed: root's, and nobody holds their lock.
void remove_stale_incoming(int parent) {
  int copy = fcntl(parent, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) close(copy);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kIncomingPrefix)) continue;
    Fd fd(openat(parent, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && st.st_uid == 0 &&
        flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      stale.emplace_back(name);
  }
  closedir(dir);
  for (const auto& name : stale) folder::remove_tree_at(parent, name.c_str());
}

// A new, empty folder of root's alone beside the install folder, locked while this helper uses it.
std::expected<std::pair<std::string, Fd>, Failure> make_incoming(int parent) {
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random)
      return std::unexpected(Failure{"no random numbers: " + errno_text(errno)});
    std::string name(kIncomingPrefix);
    for (unsigned char r : random) name += kLetters[r % kLetters.size()];
    if (mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(
          Failure{"cannot make a folder beside the install folder: " + errno_text(errno)});
    }
    Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || flock(fd.get(), LOCK_SH) != 0 || fstat(fd.get(), &st) != 0 ||
        st.st_uid != geteuid()) {
      folder::remove_tree_at(parent, name.c_str());
      return std::unexpected(Failure{"cannot take the folder it made beside the install folder"});
    }
    return std::pair{std::move(name), std::move(fd)};
  }
  return std::unexpected(Failure{"no free name beside the install folder"});
}

// The previous-version name beside the install folder, numbered from 2 when it is taken.
std::string free_backup_name(int parent, const std::string& name) {
  std::string first = folder::previous_version_name(name);
  if (!exists_at(parent, first)) return first;
  const std::filesystem::path p(name);
  for (int n = 2; n < 1000; ++n) {
    std::string numbered = p.stem().native() + " (previous version " + std::to_string(n) + ")";
    if (p.has_extension()) numbered += p.extension().native();
    if (!exists_at(parent, numbered)) return numbered;
  }
  return first;  // taken: the move refuses it and nothing changes
}

std::expected<void, Failure> install(std::string_view signature) {
  auto place = own_install_folder();
  if (!place) return std::unexpected(place.error());
  auto archive = read_archive();
  if (!archive) return std::unexpected(archive.error());
  if (auto ok = verify(*archive, signature); !ok) return ok;

  const int parent = place->parent.get();
  remove_stale_incoming(parent);
  auto incoming = make_incoming(parent);
  if (!incoming) return std::unexpected(incoming.error());
  const std::string& name = incoming->first;
  const int fd = incoming->second.get();
  auto give_up = [&](std::string why) {
    folder::remove_tree_at(parent, name.c_str());
    return std::unexpected(Failure{std::move(why)});
  };

  // Every file is made here, new, by root: nobody else ever had it open.
  const updater::UnpackRules rules{.refuse_special_bits = true, .mode_mask = 0755};
  if (auto ok = updater::unpack_at(*archive, fd, rules); !ok) return give_up(ok.error().text());
  archive->clear();
  archive->shrink_to_fit();
  if (auto why = folder::missing_part_at(fd))
    return give_up("the update archive does not hold the program's install folder: " + *why);
  if (fchmod(fd, 0755) != 0 || futimens(fd, nullptr) != 0) return give_up(errno_text(errno));

  if (renameat2(parent, name.c_str(), parent, place->name.c_str(), RENAME_EXCHANGE) == 0) {
    folder::remove_tree_at(parent, name.c_str());  // the old folder now
    return {};
  }
  const int err = errno;
  if (err == EACCES || err == EPERM) return give_up(place->path + ": " + errno_text(err));

  // No exchange on this filesystem: the old folder moves aside under a clear name first.
  const std::string backup = free_backup_name(parent, place->name);
  if (int e = rename_noreplace(parent, place->name, backup); e != 0)
    return give_up(place->path + ": " + errno_text(e));
  if (int e = rename_noreplace(parent, name, place->name); e != 0) {
    if (rename_noreplace(parent, backup, place->name) != 0) {
      const std::string left =
          std::filesystem::path(place->path).parent_path().native() + "/" + backup;
      std::printf("%s\n", left.c_str());
      return std::unexpected(Failure{"cannot move the new version into place (" + errno_text(e) +
                                         ") nor the previous version back; it was left at " + left,
                                     kPreviousVersionLeft});
    }
    return give_up(place->path + ": " + errno_text(e));
  }
  // Back under the incoming name, so that an interruption leaves it where the next helper looks.
  if (rename_noreplace(parent, backup, name) == 0) {
    folder::remove_tree_at(parent, name.c_str());
  } else {
    folder::remove_tree_at(parent, backup.c_str());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  if (argc != 2 || std::string_view(argv[1]).size() > kMaxSignatureBytes) {
    std::fprintf(stderr,
                 "kavuno-install-helper: usage: kavuno-install-helper SIGNATURE < ARCHIVE\n");
    return kFailed;
  }
  try {
    auto r = install(argv[1]);
    if (r) return 0;
    std::fprintf(stderr, "kavuno-install-helper: %s\n", r.error().why.c_str());
    return r.error().status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavuno-install-helper: %s\n", e.what());
    return kFailed;
  }
}
