// Hand over or become the instance, one launch of this user at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "plugins/single_instance/single_instance.hpp"

namespace kavuno::plugins::single_instance {
namespace {

using namespace std::chrono_literals;

// The lock is held for a look and a bind; a holder that takes longer is stuck (stopped, say),
// and the launch goes on without the lock rather than hang.
constexpr auto LOCK_WAIT = 5s;

// Without it, two first launches at once both find no instance; the later one deletes the
// earlier one's fresh socket file and binds its own, and both run.
class LaunchLock {
 public:
  explicit LaunchLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // A file another user put there is no lock of ours.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    for (auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) return;
    }
  }
  ~LaunchLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;

 private:
  int fd_ = -1;
};

// Beside the user's own socket path, in a folder no other user can write; else in the shared
// folder under a name with the user id.
std::string lock_path(const InstancePaths& paths) {
  if (!paths.own.empty()) return paths.own + ".lock";
  return paths.shared + "." + std::to_string(::geteuid()) + ".lock";
}

bool held_by_other_user(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// A stale file of an instance that ended without clean-up; never another user's.
void remove_stale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid()) (void)::unlink(path.c_str());
}

}  // namespace

Claim claim_instance(asio::io_context& io, const InstancePaths& paths, std::string_view message,
                     const LaunchHandler& handler) {
  LaunchLock lock(lock_path(paths));
  HandOver found = hand_over(paths, message);
  if (found.outcome != Notified::BecomeInstance)
    return {found.outcome, found.path, nullptr, found.diagnostic};
  remove_stale(found.path);
  auto listener = listen_for_launches(io, found.path, handler);
  // Another user bound the shared path between the look and the bind.
  if (!listener && found.path == paths.shared && !paths.own.empty() &&
      held_by_other_user(paths.shared)) {
    found.path = paths.own;
    remove_stale(found.path);
    listener = listen_for_launches(io, found.path, handler);
  }
  if (!listener) return {Notified::BecomeInstance, found.path, nullptr, listener.error()};
  return {Notified::BecomeInstance, found.path, *listener, {}};
}

}  // namespace kavuno::plugins::single_instance
