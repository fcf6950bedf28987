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

constexpr std::size_t WRITE_BUFFER = std::size_t{8} * 1024;
// Connect and write wait at most this long for an instance that does not read.
constexpr timeval SEND_TIMEOUT{5, 0};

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

NotifyResult failed(const char* step, int error) {
  if (error == ENOENT || error == ECONNREFUSED) return {Notified::BecomeInstance, {}};
  return {Notified::NoGuard, fmt::format("{}: {}", step, std::strerror(error))};
}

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
  char* dir = ::getcwd(nullptr, 0);
  if (!dir) return {};
  std::string text(dir);
  std::free(dir);
  return text;
}

// This process's command line, the program path first.
std::vector<std::string> command_line() {
  std::string raw;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) raw.append(chunk, std::size_t(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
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
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return {Notified::NoGuard, fmt::format("{} belongs to user {}", path, st.st_uid)};

  sockaddr_un addr{};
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
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return failed("peer credentials", errno);
  if (peer.uid != ::geteuid())
    return {Notified::NoGuard, fmt::format("{} is served by user {}", path, peer.uid)};

  for (std::size_t at = 0; at < message.size(); at += WRITE_BUFFER) {
    if (!send_all(fd.get(), message.substr(at, std::min(WRITE_BUFFER, message.size() - at))))
      return failed("write", errno);
  }
  return {Notified::Sent, {}};
}

NotifyResult notify_with_this_launch(std::string_view identifier, std::string_view folder) {
  return notify_running_instance(socket_path(identifier, folder),
                                 launch_message(working_dir(), command_line()));
}

}  // namespace kavuno::plugins::single_instance
