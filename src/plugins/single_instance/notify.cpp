// Notify running instance: the later launch's side of the instance socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/single_instance/message.hpp"
#include "plugins/single_instance/notify.hpp"

namespace kavuno::plugins::single_instance {
namespace {

// The message goes out in pieces of at most 8 KiB: 20000 bytes are sent as 8192, 8192 and 3616.
constexpr std::size_t WRITE_BUFFER = std::size_t{8} * 1024;
// Connect and write wait at most this long for an instance that does not read.
constexpr timeval SEND_TIMEOUT{5, 0};

// Owns one descriptor and closes it on every return path; a negative value is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Accepted only as an absolute path to a real directory (lstat, so a symlink fails) that this user
// owns and that has no group or other permission bits; null fails at once.
bool is_own_private_folder(const char* folder) {
  struct stat st {};
  return folder && folder[0] == '/' && ::lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// No socket file (ENOENT) or nobody listening (ECONNREFUSED) means no instance runs, so this
// launch becomes it. Any other error is NoGuard, with the step and the error text.
NotifyResult failed(const char* step, int error) {
  if (error == ENOENT || error == ECONNREFUSED) return {Notified::BecomeInstance, {}};
  return {Notified::NoGuard, fmt::format("{}: {}", step, std::strerror(error))};
}

// Loops because send may take only part of the buffer. EINTR retries, and MSG_NOSIGNAL makes a
// closed peer an error instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::string working_dir() {
  // With a null buffer and size 0, getcwd allocates the text, which is freed after copying; on
  // failure the directory is empty.
  char* dir = ::getcwd(nullptr, 0);
  if (!dir) return {};
  std::string text(dir);
  std::free(dir);
  return text;
}

// This process's command line, the program path first.
std::vector<std::string> command_line() {
  std::string raw;
  // The file holds each argument followed by a zero byte; if it cannot be opened, there are no
  // arguments.
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) raw.append(chunk, std::size_t(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each zero byte closes one argument: "prog\0-x\0" yields "prog" and "-x", and bytes after the
  // last zero are dropped.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    args.emplace_back(raw, start, i - start);
    start = i + 1;
  }
  return args;
}

}  // namespace

NotifyResult notify_running_instance(const std::string& path, std::string_view message) {
  // /tmp is shared: a file there of another user is not our instance's.
  struct stat st {};
  // lstat judges a symlink by its own owner; a missing file goes on to connect, which reports
  // ENOENT.
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return {Notified::OtherUser, fmt::format("{} belongs to user {}", path, st.st_uid)};

  sockaddr_un addr{};
  // sun_path must also hold the terminating zero, hence >=.
  if (path.size() >= sizeof addr.sun_path)
    return {Notified::NoGuard, fmt::format("socket path too long: {}", path)};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed("socket", errno);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &SEND_TIMEOUT, sizeof SEND_TIMEOUT);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return failed("connect", errno);

  ucred peer{};
  socklen_t length = sizeof peer;
  // The credentials show which user actually serves the socket, whoever owns the file.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return failed("peer credentials", errno);
  if (peer.uid != ::geteuid())
    return {Notified::OtherUser, fmt::format("{} is served by user {}", path, peer.uid)};

  // Each piece is sent in full before the next one; a failure partway reports the write's errno.
  for (std::size_t at = 0; at < message.size(); at += WRITE_BUFFER) {
    if (!send_all(fd.get(), message.substr(at, std::min(WRITE_BUFFER, message.size() - at))))
      return failed("write", errno);
  }
  return {Notified::Sent, {}};
}

InstancePaths instance_paths(std::string_view identifier, std::string_view shared_folder) {
  // own stays empty unless the runtime folder passes every check below.
  InstancePaths paths{socket_path(identifier, shared_folder), {}};
  // The runtime folder must be this user's alone, or another user could serve a launch there.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!is_own_private_folder(runtime)) return paths;
  std::string folder(runtime);
  // socket_path appends the name directly, so the folder needs a trailing '/'.
  if (folder.back() != '/') folder += '/';
  paths.own = socket_path(identifier, folder);
  // An own path equal to shared would be asked twice, and one too long for sun_path could not be
  // bound, so either is dropped.
  if (paths.own == paths.shared || paths.own.size() >= sizeof(sockaddr_un::sun_path))
    paths.own.clear();
  return paths;
}

HandOver hand_over(const InstancePaths& paths, std::string_view message) {
  NotifyResult shared = notify_running_instance(paths.shared, message);
  if (shared.outcome == Notified::Sent) return {Notified::Sent, paths.shared, {}};
  // The own path is asked even when the shared one is free now: an instance that found it held
  // earlier listens there still.
  NotifyResult own{Notified::BecomeInstance, {}};
  if (!paths.own.empty()) {
    own = notify_running_instance(paths.own, message);
    if (own.outcome == Notified::Sent) return {Notified::Sent, paths.own, {}};
  }
  // If shared is free, listen there. If another user holds it, listen on own when own is free too,
  // else NoGuard. Any other failure on shared gives NoGuard even if own is free.
  switch (shared.outcome) {
    case Notified::BecomeInstance:
      return {Notified::BecomeInstance, paths.shared, {}};
    case Notified::OtherUser:
      if (paths.own.empty())
        return {Notified::NoGuard, {}, shared.diagnostic + ", and no runtime folder of our own"};
      if (own.outcome == Notified::BecomeInstance) return {Notified::BecomeInstance, paths.own, {}};
      return {Notified::NoGuard, {}, own.diagnostic};
    default:
      return {Notified::NoGuard, {}, shared.diagnostic};
  }
}

// The working directory and the command line, program path first, packed by launch_message.
std::string this_launch() { return launch_message(working_dir(), command_line()); }

// The paths come from the identifier; on BecomeInstance the returned path is where this launch
// should listen.
HandOver notify_with_this_launch(std::string_view identifier, std::string_view shared_folder) {
  return hand_over(instance_paths(identifier, shared_folder), this_launch());
}

}  // namespace kavuno::plugins::single_instance
