// Install update: unpack the verified archive next to the install target and swap it into place,
// falling back to plain moves, then to a privileged command, and never losing the old bundle.
#include "plugins/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"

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

// Path components as the install sees them: empty and interior "." components dropped, a leading
// "." kept (it is the first component, which unpacking drops).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The entry's path below the updated staging directory, or nullopt when it would leave it.
std::optional<std::vector<std::string_view>> entry_rest(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  auto comps = components(name);
  for (auto c : comps) {
    if (c == "..") return std::nullopt;
  }
  if (!comps.empty()) comps.erase(comps.begin());
  return comps;
}

fs::path join(const fs::path& dir, const std::vector<std::string_view>& rest) {
  fs::path p = dir;
  for (auto c : rest) p /= fs::path(std::string(c));
  return p;
}

// A link at `rest` stays inside when its target is relative, climbs only at its start, and climbs
// no higher than the staging directory. Later components never climb, so chains of links cannot
// walk out either.
bool symlink_stays_inside(const std::vector<std::string_view>& rest, std::string_view target) {
  if (rest.empty()) return false;  // the staging directory itself cannot become a link
  if (!target.empty() && target.front() == '/') return false;
  std::size_t depth = rest.size() - 1;
  std::size_t climbs = 0;
  bool descended = false;
  for (auto c : components(target)) {
    if (c == ".") continue;
    if (c == "..") {
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  return climbs <= depth;
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string(fallback);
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

// Runs the privileged helper: the main thread starts it, as it would show the administrator
// prompt, and this thread waits for it, so the window never waits on a child that may not return.
std::expected<void, std::string> run_privileged(const fs::path& helper, const fs::path& updated,
                                                const fs::path& target, const fs::path& backup,
                                                const InstallOptions& options) {
  std::vector<std::string> args = options.privileged_launcher;
  args.insert(args.end(), {helper.native(), updated.native(), target.native(), backup.native()});
  auto answer = std::make_shared<std::promise<std::expected<pid_t, std::string>>>();
  auto future = answer->get_future();
  std::function<void()> step = [answer = std::move(answer), args] {
    answer->set_value(spawn(args));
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
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(status.error());
  if (*status != 0)
    return std::unexpected("the privileged command ended with exit status " +
                           std::to_string(*status));
  return {};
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
  ReadArchive in;
  WriteDisk out;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  // No owner, ACLs, flags or extended attributes; never through a link already on disk.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(io_error(archive_text(in.a, "cannot read the update archive")));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return std::unexpected(io_error(archive_text(in.a, "cannot read the update archive")));
    }
    const char* name = archive_entry_pathname(entry);
    if (!name) return std::unexpected(io_error("an archive entry has no readable path"));
    auto rest = entry_rest(name);
    if (!rest) {
      return std::unexpected(
          io_error("archive entry `" + std::string(name) + "` lies outside the update folder"));
    }
    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    if (hardlink) {
      auto link_rest = entry_rest(hardlink);
      if (!link_rest || link_rest->empty()) {
        return std::unexpected(io_error("archive entry `" + std::string(name) +
                                        "` links to a path outside the update folder"));
      }
      archive_entry_set_hardlink(entry, join(dir, *link_rest).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !symlink_stays_inside(*rest, to)) {
        return std::unexpected(io_error("archive entry `" + std::string(name) +
                                        "` links to a path outside the update folder"));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(
          io_error("archive entry `" + std::string(name) + "` is not a file, folder or link"));
    }
    archive_entry_set_pathname(entry, join(dir, *rest).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    r = archive_write_header(out.a, entry);
    if (r < ARCHIVE_WARN) {
      return std::unexpected(io_error(archive_text(out.a, "cannot write an archive entry")));
    }
    if (archive_entry_size(entry) > 0 || !archive_entry_size_is_set(entry)) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          return std::unexpected(io_error(archive_text(in.a, "cannot read the update archive")));
        }
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(io_error(archive_text(out.a, "cannot write an archive entry")));
        }
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) {
      return std::unexpected(io_error(archive_text(out.a, "cannot write an archive entry")));
    }
  }
  // Folder times and modes are applied here, after their contents.
  if (archive_write_close(out.a) < ARCHIVE_WARN) {
    return std::unexpected(io_error(archive_text(out.a, "cannot write an archive entry")));
  }
  return {};
}

std::optional<std::string> untrusted_helper(const fs::path& helper) {
  std::error_code ec;
  const fs::path real = fs::canonical(helper, ec);
  if (ec) return "the install helper " + helper.native() + " is missing: " + ec.message();
  fs::path at;
  for (auto it = real.begin(); it != real.end(); ++it) {
    at /= *it;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return at.native() + ": " + errno_text(errno);
    const bool last = std::next(it) == real.end();
    bool ok = st.st_uid == 0;
    if (last) {
      ok = ok && S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && (st.st_mode & S_IXUSR) != 0;
    } else {
      ok = ok && S_ISDIR(st.st_mode) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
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

  for (const auto& candidate : staging_candidates(target)) remove_stale_staging(candidate);
  // Staging must share the target's volume so that the swap and the moves are renames.
  auto base = staging_base(target, target_st.st_dev);
  if (!base) return std::unexpected(UpdateError::make(UpdateError::Kind::StagingVolume));
  auto staging = Staging::make(*base);
  if (!staging) return std::unexpected(staging.error());
  const fs::path& updated = (*staging)->path();

  if (auto r = unpack(archive, updated); !r) return r;
  if (chmod(updated.c_str(), 0755) != 0) return std::unexpected(io_error(errno_text(errno)));
  if (auto why = install_folder::missing_part(updated)) {
    return std::unexpected(
        io_error("the update archive does not hold the program's install folder: " + *why));
  }

  auto succeed = [&]() -> std::expected<void, UpdateError> {
    // Renews the bundle's modification time; its outcome does not matter.
    [[maybe_unused]] auto touched = spawn_and_wait({"/usr/bin/touch", target.native()});
    return {};
  };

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

  // Plain renames are not allowed here: ask for administrator rights.
  debug("app installation needs admin privileges");
  const fs::path helper = target / install_folder::kHelperPath;
  auto privileged = [&]() -> std::expected<void, std::string> {
    if (auto why = untrusted_helper(helper)) return std::unexpected(*why);
    return run_privileged(helper, updated, target, backup, options);
  }();
  if (privileged) return succeed();
  base::log::record(Level::Error, kLogTarget, kModule, kFile, __LINE__,
                    "failed to move the new app into place: {}", privileged.error());
  if (auto left = previous_version_copy(target, backup))
    return std::unexpected(UpdateError::make(UpdateError::Kind::PreviousAppLeft, left->native()));
  return std::unexpected(io_error(std::string(kMoveFailedText)));
}

}  // namespace install_detail

std::expected<void, UpdateError> install(const Update& update, std::span<const std::byte> archive) {
  install_detail::InstallOptions options;
  options.run_on_main_thread = update.run_on_main_thread;
  return install_detail::install_bundle(update.install_target, archive, options);
}

}  // namespace kavuno::plugins::updater
