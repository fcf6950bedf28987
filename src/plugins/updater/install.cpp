// Install update: unpack the verified archive next to the install target and swap it into place,
// falling back to plain moves, then to a privileged command, and never losing the old bundle.
#include "plugins/updater/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "plugins/updater/verify.hpp"

extern char** environ;

namespace kavuno::plugins::updater {
namespace install_detail {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using install_folder::errno_text;

constexpr std::string_view kLogTarget = "kavuno_updater";
constexpr std::string_view kModule = "kavuno::plugins::updater";
constexpr std::string_view kFile = "src/plugins/updater/install.cpp";

constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
constexpr std::string_view kUpdatedPrefix = "kavuno-updated-";
// Earlier versions staged the old bundle in a folder of this prefix too.
constexpr std::string_view kCurrentPrefix = "kavuno-current-";
// The helper's exit status when it could not put the old folder back; it prints where it lies.
constexpr int kHelperLeftPreviousVersion = 2;
constexpr std::string_view kClosedChannelText =
    "the main thread dropped the privileged step without answering";

UpdateError io_error(std::string text) {
  return UpdateError::make(UpdateError::Kind::Io, std::move(text));
}

bool is_permission(int err) { return err == EACCES || err == EPERM; }

// Starts a program with these arguments (no shell); its process id, or an error text.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(args[0] + ": " + errno_text(rc));
  return pid;
}

// The exit status of a started program, or an error text.
std::expected<int, std::string> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::expected<int, std::string> spawn_and_wait(const std::vector<std::string>& args) {
  auto pid = spawn(args);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

void debug(std::string_view text) {
  base::log::record(Level::Debug, kLogTarget, kModule, kFile, __LINE__, "{}", text);
}

// Where the old bundle lies when it could not be put back (the backup beside the target), or
// nullopt when it is at the install target or was never moved.
std::optional<fs::path> previous_version_copy(const fs::path& target, const fs::path& backup) {
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 || lstat(backup.c_str(), &st) != 0) return std::nullopt;
  return backup;
}

using install_folder::Fd;

// Why the helper, which has this program's version, would refuse this release as root, before
// anyone is asked for a password that cannot lead anywhere; nullopt when it would take it.
std::optional<std::string> refused_by_helper(std::string_view signature) {
  auto comment = trusted_comment(signature);
  if (!comment) return comment.error().text();
  return refused_as_root(*comment, install_folder::kProgramVersion);
}

// The folder at `path` (not followed if a link): device and inode.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// What the helper said: its exit status, standard output and standard error (each bounded).
struct HelperAnswer {
  int status = 0;
  std::string out;
  std::string err;
};

constexpr std::size_t kMaxHelperOutput = std::size_t{16} * 1024;

// Starts a program with its standard input and output on these descriptors.
std::expected<pid_t, std::string> spawn_with(const std::vector<std::string>& args, int in, int out,
                                             int err) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(args[0] + ": " + errno_text(rc));
  return pid;
}

// Feeds the archive to the helper's standard input and collects what it writes, until it has
// closed its output. A helper that stops reading early ends the feeding, not the program.
void talk(int in, int out, int err, std::span<const std::byte> archive, HelperAnswer& answer) {
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool feeding = true, out_open = true, err_open = true;
  if (archive.empty()) {
    shutdown(in, SHUT_WR);
    feeding = false;
  }
  char buf[4096];
  while (out_open || err_open) {
    pollfd fds[3] = {{feeding ? in : -1, POLLOUT, 0},
                     {out_open ? out : -1, POLLIN, 0},
                     {err_open ? err : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (feeding && fds[0].revents != 0) {
      const std::size_t chunk = std::min<std::size_t>(archive.size() - sent, 1 << 16);
      ssize_t n = send(in, archive.data() + sent, chunk, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == archive.size()) {
        shutdown(in, SHUT_WR);
        feeding = false;
      }
    }
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& to = i == 1 ? answer.out : answer.err;
      if (n <= 0) {
        (i == 1 ? out_open : err_open) = false;
      } else if (to.size() < kMaxHelperOutput) {
        to.append(buf, std::min(static_cast<std::size_t>(n), kMaxHelperOutput - to.size()));
      }
    }
  }
}

// Runs the privileged helper with the archive on its standard input and the signature as its
// argument: the main thread starts it, as it would show the administrator prompt, and this thread
// feeds it and waits for it, so the window never waits on a child that may not return.
std::expected<HelperAnswer, std::string> run_privileged(const fs::path& helper,
                                                        std::span<const std::byte> archive,
                                                        const InstallOptions& options) {
  int sv[2], outp[2], errp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(errno_text(errno));
  Fd in(sv[0]), child_in(sv[1]);
  if (pipe2(outp, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd out(outp[0]), child_out(outp[1]);
  if (pipe2(errp, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd err(errp[0]), child_err(errp[1]);

  std::vector<std::string> args = options.privileged_launcher;
  args.insert(args.end(), {helper.native(), options.signature});
  auto answer = std::make_shared<std::promise<std::expected<pid_t, std::string>>>();
  auto future = answer->get_future();
  std::function<void()> step = [answer = std::move(answer), args, i = child_in.get(),
                                o = child_out.get(), e = child_err.get()] {
    answer->set_value(spawn_with(args, i, o, e));
  };
  if (options.run_on_main_thread) {
    auto posted = options.run_on_main_thread(std::move(step));
    if (!posted) return std::unexpected(posted.error());
  } else {
    step();
  }
  std::expected<pid_t, std::string> pid;
  try {
    pid = future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kClosedChannelText));
  }
  // Only the helper holds its ends now, so its exit ends the talk.
  child_in.reset();
  child_out.reset();
  child_err.reset();
  if (!pid) return std::unexpected(pid.error());
  HelperAnswer result;
  talk(in.get(), out.get(), err.get(), archive, result);
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

// The helper's message: its standard error on one line, without its name.
std::string helper_message(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  constexpr std::string_view kName = "kavuno-install-helper: ";
  if (text.starts_with(kName)) text.erase(0, kName.size());
  return base::utf8_lossy(text);
}

// A staging folder, removed with whatever it holds on every way out. Whoever uses it (this
// install, then the privileged helper) holds a shared lock on it; clean-up takes it only with the
// exclusive one.
class Staging {
 public:
  static std::expected<std::unique_ptr<Staging>, UpdateError> make(const fs::path& base) {
    std::string tmpl = (base / (std::string(kUpdatedPrefix) + "XXXXXX")).native();
    if (!mkdtemp(tmpl.data())) return std::unexpected(io_error(errno_text(errno)));
    auto s = std::unique_ptr<Staging>(new Staging(tmpl));
    s->fd_ = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held {
    }, there{};
    // Another install's clean-up may have taken it between mkdtemp and the lock.
    if (s->fd_ < 0 || flock(s->fd_, LOCK_SH) != 0 || fstat(s->fd_, &held) != 0 ||
        lstat(tmpl.c_str(), &there) != 0 || held.st_ino != there.st_ino)
      return std::unexpected(io_error("the staging folder " + tmpl + " was taken away"));
    return s;
  }
  ~Staging() {
    install_folder::remove_tree(path_);
    if (fd_ >= 0) close(fd_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  int fd_ = -1;
};

// The first candidate on the target's device that this user can write, else the first on it.
std::optional<fs::path> staging_base(const fs::path& target, dev_t device) {
  std::optional<fs::path> first;
  for (const auto& candidate : staging_candidates(target)) {
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0 || st.st_dev != device) continue;
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) real = candidate;
    if (access(real.c_str(), W_OK | X_OK) == 0) return real;
    if (!first) first = real;
  }
  return first;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string s = base::utf8_lossy(text);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out += '"';
  return out;
}

std::string privileged_command(std::string_view swap_step, const fs::path& updated,
                               const fs::path& target, const fs::path& backup) {
  const std::string u = shell_quote(updated.native());
  const std::string t = shell_quote(target.native());
  const std::string b = shell_quote(backup.native());
  std::string cmd;
  cmd += "result=$(";
  cmd += swap_step;
  cmd += "); if [ \"$result\" = swapped ]; then rm -rf -- " + u;
  cmd += "; elif [ \"$result\" = failed ]; then mv -f -- " + t + " " + b + " || exit 1";
  cmd += "; if mv -f -- " + u + " " + t + "; then rm -rf -- " + b;
  cmd += "; else mv -f -- " + b + " " + t + "; exit 1; fi; else exit 1; fi";
  return cmd;
}

std::string macos_privileged_command(const fs::path& updated, const fs::path& target,
                                     const fs::path& backup) {
  std::string step = "/usr/bin/osascript -l JavaScript -e " + shell_quote(kBundleSwapScript) + " " +
                     shell_quote(updated.native()) + " " + shell_quote(target.native()) +
                     " 2>/dev/null";
  return privileged_command(step, updated, target, backup);
}

std::string macos_privileged_applescript(const fs::path& updated, const fs::path& target,
                                         const fs::path& backup) {
  return "do shell script " +
         applescript_string(macos_privileged_command(updated, target, backup)) +
         " with administrator privileges";
}

std::expected<void, UpdateError> unpack(std::span<const std::byte> bytes, const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno_text(errno)));
  auto r = unpack_at(bytes, fd);
  close(fd);
  return r;
}

std::optional<std::string> untrusted_helper(const fs::path& helper) {
  std::error_code ec;
  const fs::path real = fs::canonical(helper, ec);
  if (ec) return "the install helper " + helper.native() + " is missing: " + ec.message();
  const fs::path tail(install_folder::kHelperPath);
  const auto in_folder = static_cast<std::size_t>(std::distance(tail.begin(), tail.end()));
  const auto parts = static_cast<std::size_t>(std::distance(real.begin(), real.end()));
  // The folder that holds the install folder, and everything below it, is root's alone.
  const std::size_t strict_from = parts >= in_folder + 2 ? parts - in_folder - 2 : 0;
  fs::path at;
  std::size_t i = 0;
  for (auto it = real.begin(); it != real.end(); ++it, ++i) {
    at /= *it;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return at.native() + ": " + errno_text(errno);
    const bool last = std::next(it) == real.end();
    bool ok = st.st_uid == 0;
    if (last) {
      ok = ok && S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && (st.st_mode & S_IXUSR) != 0;
    } else {
      const bool sticky_will_do = i < strict_from && (st.st_mode & S_ISVTX) != 0;
      ok = ok && S_ISDIR(st.st_mode) && ((st.st_mode & 022) == 0 || sticky_will_do);
    }
    if (!ok) {
      return "the install helper " + helper.native() + " is not in a place only root can change (" +
             at.native() + ")";
    }
  }
  return std::nullopt;
}

void remove_stale_staging(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kUpdatedPrefix) && !name.starts_with(kCurrentPrefix)) continue;
    int fd = open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // An exclusive lock that can be taken means nobody uses it any more.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
      install_folder::remove_tree(it->path());
    close(fd);
  }
}

std::vector<fs::path> staging_candidates(const fs::path& target) {
  const char* tmpdir = std::getenv("TMPDIR");
  return {fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp"), "/var/tmp", target.parent_path()};
}

std::expected<void, UpdateError> install_bundle(const fs::path& target,
                                                std::span<const std::byte> archive,
                                                const InstallOptions& options) {
  struct stat target_st {};
  if (lstat(target.c_str(), &target_st) != 0) return std::unexpected(io_error(errno_text(errno)));
  // Only a folder that says it is the program's own is ever replaced: never a build folder.
  if (!install_folder::has_marker(target)) {
    return std::unexpected(io_error("cannot install the update in " + target.native() +
                                    ": it is not an install folder of this program (no `" +
                                    std::string(install_folder::kMarkerName) + "` file)"));
  }

  auto succeed = [&]() -> std::expected<void, UpdateError> {
    // Renews the bundle's modification time; its outcome does not matter.
    [[maybe_unused]] auto touched = spawn_and_wait({"/usr/bin/touch", target.native()});
    return {};
  };

  // Plain renames are not allowed here: the helper in the install folder installs the signed
  // archive itself, as root. `own_backup`: where this install's own move put the old folder, if
  // it did.
  auto privileged =
      [&](const std::optional<fs::path>& own_backup) -> std::expected<void, UpdateError> {
    debug("app installation needs admin privileges");
    const fs::path helper = target / install_folder::kHelperPath;
    // Where the helper would move the old folder aside: the first free previous-version name.
    const fs::path helper_backup = install_folder::free_backup_path(target);
    const auto before = folder_identity(target);
    auto answer = [&]() -> std::expected<HelperAnswer, std::string> {
      if (auto why = refused_by_helper(options.signature)) return std::unexpected(*why);
      if (auto why = untrusted_helper(helper)) return std::unexpected(*why);
      return run_privileged(helper, archive, options);
    }();
    if (answer && answer->status == 0) return succeed();
    // Killed, or failed, after the new folder took the install folder's name.
    if (auto now = folder_identity(target);
        now && now != before && install_folder::has_marker(target))
      return succeed();
    std::string why;
    if (!answer) {
      why = answer.error();
    } else {
      why = helper_message(answer->err);
      if (why.empty())
        why = "the privileged command ended with exit status " + std::to_string(answer->status);
    }
    base::log::record(Level::Error, kLogTarget, kModule, kFile, __LINE__,
                      "failed to move the new app into place: {}", why);
    if (answer && answer->status == kHelperLeftPreviousVersion) {
      std::string left = answer->out.substr(0, answer->out.find('\n'));
      if (!left.empty())
        return std::unexpected(
            UpdateError::make(UpdateError::Kind::PreviousAppLeft, base::utf8_lossy(left)));
    }
    // A helper killed, or failed without saying, between its moves; or this install's own move
    // left the old folder aside: every place it may lie.
    std::vector<fs::path> places = {helper_backup};
    if (own_backup) places.insert(places.begin(), *own_backup);
    for (const auto& place : places) {
      if (auto left = previous_version_copy(target, place))
        return std::unexpected(
            UpdateError::make(UpdateError::Kind::PreviousAppLeft, left->native()));
    }
    return std::unexpected(io_error(std::string(kMoveFailedText)));
  };

  for (const auto& candidate : staging_candidates(target)) remove_stale_staging(candidate);
  // Staging must share the target's volume so that the swap and the moves are renames.
  auto base = staging_base(target, target_st.st_dev);
  if (!base) return std::unexpected(UpdateError::make(UpdateError::Kind::StagingVolume));
  // No folder on the volume that this user may write: only the helper can install.
  if (access(base->c_str(), W_OK | X_OK) != 0 && is_permission(errno)) return privileged({});
  auto staging = Staging::make(*base);
  if (!staging) return std::unexpected(staging.error());
  const fs::path& updated = (*staging)->path();

  if (auto r = unpack(archive, updated); !r) return r;
  if (chmod(updated.c_str(), 0755) != 0) return std::unexpected(io_error(errno_text(errno)));
  if (auto why = install_folder::missing_part(updated)) {
    return std::unexpected(
        io_error("the update archive does not hold the program's install folder: " + *why));
  }

  // The old folder's place while the new one moves in, when the exchange is refused: beside the
  // target under a clear name, so that an interruption never leaves it in a temporary folder.
  const fs::path backup = install_folder::free_backup_path(target);
  int err = options.ops.exchange(updated, target);
  if (err == 0) return succeed();
  if (!is_permission(err)) {
    base::log::record(Level::Debug, kLogTarget, kModule, kFile, __LINE__,
                      "cannot swap the app bundles ({}), moving them instead", errno_text(err));
    err = install_folder::move_into_place(updated, target, backup, options.ops);
    if (err == 0) {
      install_folder::discard_backup(backup, updated, options.ops);
      return succeed();
    }
  }

  if (!is_permission(err)) {
    if (auto left = previous_version_copy(target, backup)) {
      base::log::record(Level::Error, kLogTarget, kModule, kFile, __LINE__,
                        "failed to install the update: {}", errno_text(err));
      return std::unexpected(UpdateError::make(UpdateError::Kind::PreviousAppLeft, left->native()));
    }
    return std::unexpected(io_error(errno_text(err)));
  }
  // The user's unpacked copy is of no use to root: it goes, and the helper unpacks its own.
  staging->reset();
  return privileged(backup);
}

}  // namespace install_detail

std::expected<void, UpdateError> install(const Update& update, std::span<const std::byte> archive) {
  install_detail::InstallOptions options;
  options.run_on_main_thread = update.run_on_main_thread;
  options.signature = update.signature;
  return install_detail::install_bundle(update.install_target, archive, options);
}

}  // namespace kavuno::plugins::updater
