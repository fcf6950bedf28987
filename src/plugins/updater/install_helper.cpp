// The privileged step of an update install, run as root through pkexec from the install folder
// itself:
//   kavuno-install-helper SIGNATURE < ARCHIVE
// SIGNATURE is the release's minisign signature (base64, as the manifest carries it), ARCHIVE the
// signed gzip tar. The helper trusts nothing its caller can change once it runs: it leaves the
// reach of the user's terminal and scheduling, reads the archive once into its own memory (with a
// deadline), verifies that copy with the public key compiled into it and refuses a release not
// newer than itself. Only then does it look at its install folder, the one it lay in when it
// started, found from its own executable; no argument names a place on disk. From that look to
// the end it holds a lock that only root can take, and right before each change it checks that
// the folder under the install folder's name is still the one it found, and its helper file
// still this run's executable. It unpacks into a new root-owned folder beside the install
// folder, which it then exchanges with the install folder.
// Exit status 0 when the new version is in place. Otherwise a message on standard error, and
// exit status 2, with the path on standard output, when the old version could not be put back.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/updater/install_folder.hpp"
#include "plugins/updater/unpack.hpp"
#include "plugins/updater/verify.hpp"

namespace {

namespace folder = kavuno::plugins::updater::install_folder;
namespace updater = kavuno::plugins::updater;

constexpr std::string_view kPubkey = KAVUNO_HELPER_PUBKEY;
constexpr std::string_view kIncomingPrefix = ".kavuno-incoming-";
// A minisign signature file in base64 is a few hundred bytes; its trusted comment is short.
constexpr std::size_t kMaxSignatureBytes = std::size_t{16} * 1024;
// The updater writes the whole archive at once; a run whose input does not all arrive in this
// time is held by someone.
constexpr int kInputDeadlineSeconds = KAVUNO_HELPER_INPUT_DEADLINE;
// Another run holds the lock only while it installs, unless it is stopped.
constexpr unsigned kLockWaitSeconds = 300;
// The lock every run takes: a file of root's alone in a folder of root's alone, which no other
// user can open, so none can take or hold it.
constexpr const char* kLockFolder = "/run";
constexpr const char* kLockName = "kavuno-install-helper.lock";
// Unpacking and removing hold a descriptor per folder level.
constexpr rlim_t kOpenFiles = 4096;
// Unpacking and removing recurse per folder level; the common default.
constexpr rlim_t kStackBytes = rlim_t{8} << 20;

constexpr int kFailed = 1;
constexpr int kPreviousVersionLeft = 2;

struct Failure {
  std::string why;
  int status = kFailed;
};

using folder::Fd;

using folder::errno_text;

// pkexec leaves the run in the user's session, on the user's terminal and with the user's
// scheduling: none of that may pause, slow or end a run, which may come to hold the install lock.
// Root can still kill it; every outcome stays whole then.
std::optional<std::string> leave_the_users_reach() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    std::signal(sig, SIG_IGN);
  // A write past a file size limit fails as an error, not as a kill.
  std::signal(SIGXFSZ, SIG_IGN);
  // A session of its own leaves the terminal and the session's scheduling group. A job's leader
  // cannot start one: it first joins its parent's group.
  if (setsid() < 0 && getpgrp() == getpid()) {
    const pid_t parents = getpgid(getppid());
    if (parents > 0 && setpgid(0, parents) == 0) (void)setsid();
  }

  std::string failed;
  auto note = [&](const char* what) {
    failed += (failed.empty() ? "" : ", ") + std::string(what) + " (" + errno_text(errno) + ")";
  };
  const sched_param normal{};
  if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0 && sched_getscheduler(0) != SCHED_OTHER)
    note("policy");
  if (setpriority(PRIO_PROCESS, 0, 0) != 0) {
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 0 || errno != 0) note("nice value");
  }
  cpu_set_t every;
  CPU_ZERO(&every);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
  if (sched_setaffinity(0, sizeof every, &every) != 0) note("CPUs");
  // The I/O class "none": the system's default, which follows the nice value.
  constexpr int kIoprioWhoProcess = 1;
  constexpr int kIoprioDefault = 0;
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioDefault) != 0 &&
      syscall(SYS_ioprio_get, kIoprioWhoProcess, 0) != kIoprioDefault)
    note("I/O priority");
  if (!failed.empty())
    return "cannot reset the scheduling it was started with: " + failed + "; nothing was installed";
  return std::nullopt;
}

// Resource limits are passed on by pkexec from the user: this run sets its own, so that none
// stops it half-way, and no core file of a root process holding the archive is written. Where
// root may not raise a limit (no CAP_SYS_RESOURCE), a limit too low for the work is refused
// before anything changes.
std::optional<std::string> set_own_limits() {
  const struct {
    int resource;
    rlim_t wanted;
    rlim_t needed;  // refused below this; 0: whatever there is
    const char* what;
  } limits[] = {{RLIMIT_NOFILE, kOpenFiles, kOpenFiles / 4, "open files"},
                {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY, "file size"},
                {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY, "CPU time"},
                {RLIMIT_AS, RLIM_INFINITY, 0, "address space"},
                {RLIMIT_DATA, RLIM_INFINITY, 0, "data size"},
                {RLIMIT_STACK, kStackBytes, kStackBytes / 8, "stack size"}};
  for (const auto& l : limits) {
    rlimit to{l.wanted, l.wanted};
    if (setrlimit(l.resource, &to) == 0) continue;
    if (getrlimit(l.resource, &to) != 0)
      return std::string("cannot read its limit on ") + l.what + ": " + errno_text(errno);
    to.rlim_cur = to.rlim_max;
    if (setrlimit(l.resource, &to) != 0 || (l.needed != 0 && to.rlim_max < l.needed))
      return std::string("its limit on ") + l.what + " is " + std::to_string(to.rlim_max) +
             " and cannot be raised; nothing was installed";
  }
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0 || prctl(PR_SET_DUMPABLE, 0) != 0)
    return "cannot forbid core files: " + errno_text(errno);
  return std::nullopt;
}

// Only root may change it: root's, and writable by nobody else. A sticky folder keeps others from
// renaming root's entries, which is enough above the install folder's own folder; in that one
// the run makes, renames and removes names, and between two renames the install folder's name
// is free.
bool roots_alone(const struct stat& st, bool sticky_will_do) {
  if (st.st_uid != 0) return false;
  if (S_ISDIR(st.st_mode))
    return (st.st_mode & 022) == 0 || (sticky_will_do && (st.st_mode & S_ISVTX) != 0);
  return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0;
}

// A file as this run first saw it: the helper file must stay the running executable, unchanged.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec changed{};
  FileState() = default;
  explicit FileState(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), changed(st.st_ctim) {}
  bool operator==(const FileState& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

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

// A folder's identity: what a name must still lead to before it is changed.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// This helper's executable when it started, before it waited for anything: where it lay and
// what it was.
struct Executable {
  std::string path;
  FileState state;
};

std::expected<Executable, Failure> own_executable() {
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  struct stat st {};
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size() || stat("/proc/self/exe", &st) != 0)
    return std::unexpected(Failure{"cannot find its own executable"});
  exe.resize(static_cast<std::size_t>(n));
  return Executable{std::move(exe), FileState(st)};
}

// The install folder: open, with the folder it lies in and its name there.
struct InstallFolder {
  Fd parent;
  Fd self;
  std::string name;
  std::string path;  // for messages
  Identity id;
  FileState helper;  // the running executable at the start
};

// Whether the helper file in the folder open at `dirfd` is still `running`, unchanged.
bool helper_unchanged(int dirfd, const FileState& running) {
  const auto parts = split(folder::kHelperPath);
  Fd dir(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i + 1 < parts.size() && dir.get() >= 0; ++i)
    dir = Fd(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return dir.get() >= 0 && !parts.empty() &&
         fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && FileState(st) == running;
}

// The install folder at `exe`, walked from the root one folder at a time without following a
// link, checked to still hold the running executable, and checked that only root can change any
// of it.
std::expected<InstallFolder, Failure> own_install_folder(const Executable& running) {
  const std::string& exe = running.path;
  const auto comps = split(exe);
  const auto tail = split(folder::kHelperPath);
  // Above the helper's own path: at least the install folder.
  if (exe.front() != '/' || comps.size() < tail.size() + 1 ||
      !std::equal(tail.begin(), tail.end(), comps.end() - static_cast<long>(tail.size())) ||
      std::string_view(comps[comps.size() - tail.size() - 1]).starts_with(kIncomingPrefix))
    return std::unexpected(Failure{exe + " is not an install folder's helper"});
  const std::size_t folder_at = comps.size() - tail.size() - 1;

  InstallFolder out;
  out.helper = running.state;
  Fd cur(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_at == 0) out.parent = Fd(fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
  std::string path;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    struct stat st {};
    if (cur.get() < 0 || fstat(cur.get(), &st) != 0 || !roots_alone(st, i < folder_at))
      return std::unexpected(Failure{exe + " is not in a place only root can change (" +
                                     (path.empty() ? "/" : path) + ")"});
    path += "/" + comps[i];
    if (i + 1 == comps.size()) {
      if (fstatat(cur.get(), comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !roots_alone(st, false))
        return std::unexpected(Failure{exe + " is not in a place only root can change"});
      if (FileState(st) != running.state)
        return std::unexpected(
            Failure{exe +
                    " is no longer the running helper: the install folder was replaced since it "
                    "started; nothing was installed"});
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
      if (fstat(next.get(), &st) != 0)
        return std::unexpected(Failure{path + ": " + errno_text(errno)});
      out.id = {st.st_dev, st.st_ino};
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

// Right before each change: the install folder's name still leads to the folder this run found,
// that still carries the marker, and its helper file is still this run's executable, unchanged.
// Only root can change them, but another root program (an upgrade in place) may have while this
// run was held.
std::expected<void, Failure> still_in_place(const InstallFolder& place) {
  struct stat st {};
  if (identity_at(place.parent.get(), place.name) != place.id ||
      fstatat(place.self.get(), std::string(folder::kMarkerName).c_str(), &st,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::unexpected(
        Failure{place.path + " is no longer the install folder this run found: it was replaced "
                             "or changed while the run waited; nothing was installed"});
  if (!helper_unchanged(place.self.get(), place.helper))
    return std::unexpected(Failure{place.path + "/" + std::string(folder::kHelperPath) +
                                   " is no longer the running helper as it started: the program "
                                   "was changed while the run waited; nothing was installed"});
  return {};
}

// Standard input, read once into this process's memory, bounded like a download, and in time
// as a whole: input that trickles in holds root's memory no longer than input that stops.
std::expected<std::vector<std::byte>, Failure> read_archive() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(kInputDeadlineSeconds);
  std::vector<std::byte> bytes;
  std::vector<std::byte> chunk(1 << 20);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = left > 0 ? poll(&in, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0)
      return std::unexpected(Failure{"cannot read the update archive: " + errno_text(errno)});
    if (ready == 0)
      return std::unexpected(Failure{"the update archive did not arrive whole within " +
                                     std::to_string(kInputDeadlineSeconds) +
                                     " seconds; nothing was installed"});
    ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

// The signature holds, and it names a version newer than this helper's: an older or equal signed
// release cannot be replayed as root.
std::expected<void, Failure> verify(std::span<const std::byte> archive,
                                    std::string_view signature) {
  auto trusted = updater::verify_minisign(archive, signature, kPubkey);
  if (!trusted) return std::unexpected(Failure{trusted.error().text()});
  if (auto why = updater::refused_as_root(*trusted, folder::kProgramVersion))
    return std::unexpected(Failure{*why});
  return {};
}

void on_alarm(int) {}

// The lock every run holds from its first look at the install folder to its end; waited for a
// bounded time.
std::expected<Fd, Failure> take_install_lock() {
  const std::string path = std::string(kLockFolder) + "/" + kLockName;
  Fd dir(open(kLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return std::unexpected(Failure{std::string("cannot take the install lock: ") + kLockFolder +
                                   " is not a folder only root can change"});
  Fd lock(openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0)
    return std::unexpected(
        Failure{"cannot take the install lock " + path + ": " + errno_text(errno)});
  if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0 || st.st_nlink != 1)
    return std::unexpected(
        Failure{"cannot take the install lock: " + path + " is not a file of root's alone"});
  struct sigaction wake {};
  wake.sa_handler = on_alarm;  // no SA_RESTART: the wait ends with EINTR
  sigemptyset(&wake.sa_mask);
  sigaction(SIGALRM, &wake, nullptr);
  alarm(kLockWaitSeconds);
  const int taken = flock(lock.get(), LOCK_EX);
  const int err = errno;
  alarm(0);
  if (taken != 0 && err == EINTR)
    return std::unexpected(Failure{"another install of this program has been under way for " +
                                   std::to_string(kLockWaitSeconds) +
                                   " seconds; nothing was installed"});
  if (taken != 0)
    return std::unexpected(
        Failure{"cannot take the install lock " + path + ": " + errno_text(err)});
  return lock;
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

// Incoming folders that earlier runs left (killed, or their removal failed). With the lock held
// no other run uses one, so every folder of root's under that name goes.
void remove_leftovers(int parent) {
  int copy = fcntl(parent, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) close(copy);
    return;
  }
  std::vector<std::string> left;
  while (dirent* e = readdir(dir)) {
    struct stat st {};
    if (std::string_view(e->d_name).starts_with(kIncomingPrefix) &&
        fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == 0)
      left.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const auto& name : left) folder::remove_tree_at(parent, name.c_str());
}

// A new, empty folder of root's alone beside the install folder, open.
struct Incoming {
  std::string name;
  Identity id;
  Fd fd;
};

std::expected<Incoming, Failure> make_incoming(int parent) {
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
    // Known by what it made, not by its link count: a new folder on btrfs has one.
    Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 ||
        identity_at(parent, name) != Identity{st.st_dev, st.st_ino}) {
      (void)unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // only while empty
      return std::unexpected(Failure{"the folder it made beside the install folder, " + name +
                                     ", is not the one it made"});
    }
    return Incoming{std::move(name), {st.st_dev, st.st_ino}, std::move(fd)};
  }
  return std::unexpected(Failure{"no free name beside the install folder"});
}

// The previous-version name beside the install folder, numbered from 2 when it is taken.
std::string free_backup_name(int parent, const std::string& name) {
  for (int n = 1; n <= folder::kPreviousVersionNames; ++n) {
    std::string candidate = folder::previous_version_name(name, n);
    if (!exists_at(parent, candidate)) return candidate;
  }
  return folder::previous_version_name(name);  // taken: the move refuses it, nothing changes
}

// Removes what lies under `name` only when it is the folder `id`.
void remove_if(int parent, const std::string& name, const Identity& id) {
  if (identity_at(parent, name) == id) folder::remove_tree_at(parent, name.c_str());
}

std::expected<void, Failure> install(const Executable& exe, std::string_view signature) {
  // The input first: a run held on it holds nothing and has looked at nothing yet.
  auto archive = read_archive();
  if (!archive) return std::unexpected(archive.error());
  if (auto ok = verify(*archive, signature); !ok) return ok;

  auto lock = take_install_lock();
  if (!lock) return std::unexpected(lock.error());
  auto place = own_install_folder(exe);
  if (!place) return std::unexpected(place.error());
  const int parent = place->parent.get();

  if (auto ok = still_in_place(*place); !ok) return ok;
  remove_leftovers(parent);
  if (auto ok = still_in_place(*place); !ok) return ok;
  auto incoming = make_incoming(parent);
  if (!incoming) return std::unexpected(incoming.error());
  const std::string& name = incoming->name;
  auto give_up = [&](Failure why) {
    remove_if(parent, name, incoming->id);
    return std::unexpected(std::move(why));
  };
  auto ours = [&]() -> std::expected<void, Failure> {
    if (auto ok = still_in_place(*place); !ok) return ok;
    if (identity_at(parent, name) != incoming->id)
      return std::unexpected(
          Failure{"the folder it made beside the install folder, " + name + ", was replaced"});
    return {};
  };
  const Fd& fd = incoming->fd;
  if (auto ok = ours(); !ok) return give_up(ok.error());

  // Every file is made here, new, by root: nobody else ever had it open.
  const updater::UnpackRules rules{.refuse_special_bits = true, .mode_mask = 0755};
  if (auto ok = updater::unpack_at(*archive, fd.get(), rules); !ok)
    return give_up({ok.error().text()});
  archive->clear();
  archive->shrink_to_fit();
  if (auto why = folder::missing_part_at(fd.get()))
    return give_up({"the update archive does not hold the program's install folder: " + *why});
  if (fchmod(fd.get(), 0755) != 0 || futimens(fd.get(), nullptr) != 0)
    return give_up({errno_text(errno)});

  if (auto ok = ours(); !ok) return give_up(ok.error());
  if (renameat2(parent, name.c_str(), parent, place->name.c_str(), RENAME_EXCHANGE) == 0) {
    remove_if(parent, name, place->id);  // the old folder now
    return {};
  }
  const int err = errno;
  if (err == EACCES || err == EPERM) return give_up({place->path + ": " + errno_text(err)});

  // No exchange on this filesystem: the old folder moves aside under a clear name first.
  const std::string backup = free_backup_name(parent, place->name);
  if (auto ok = ours(); !ok) return give_up(ok.error());
  if (int e = rename_noreplace(parent, place->name, backup); e != 0)
    return give_up({place->path + ": " + errno_text(e)});
  int e = identity_at(parent, name) == incoming->id ? rename_noreplace(parent, name, place->name)
                                                    : ENOENT;
  if (e != 0) {
    if (rename_noreplace(parent, backup, place->name) != 0) {
      const std::string left =
          std::filesystem::path(place->path).parent_path().native() + "/" + backup;
      std::printf("%s\n", left.c_str());
      return std::unexpected(Failure{"cannot move the new version into place (" + errno_text(e) +
                                         ") nor the previous version back; it was left at " + left,
                                     kPreviousVersionLeft});
    }
    return give_up({place->path + ": " + errno_text(e)});
  }
  // Back under the incoming name, so that an interruption leaves it where the next run looks.
  if (rename_noreplace(parent, backup, name) == 0) {
    remove_if(parent, name, place->id);
  } else {
    remove_if(parent, backup, place->id);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  const auto not_shed = leave_the_users_reach();
  if (argc != 2 || std::string_view(argv[1]).size() > kMaxSignatureBytes) {
    std::fprintf(stderr,
                 "kavuno-install-helper: usage: kavuno-install-helper SIGNATURE < ARCHIVE\n");
    return kFailed;
  }
  try {
    std::expected<void, Failure> r;
    if (not_shed) {
      r = std::unexpected(Failure{*not_shed});
    } else if (auto why = set_own_limits()) {
      r = std::unexpected(Failure{*why});
    } else if (auto exe = own_executable(); !exe) {
      r = std::unexpected(exe.error());
    } else {
      r = install(*exe, argv[1]);
    }
    if (r) return 0;
    std::fprintf(stderr, "kavuno-install-helper: %s\n", r.error().why.c_str());
    return r.error().status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavuno-install-helper: %s\n", e.what());
    return kFailed;
  }
}
