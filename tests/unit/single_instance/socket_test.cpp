// The instance socket end to end, with real sockets: notify running instance on one side, the
// listener on the async runtime on the other, and peers of another user (forked, as nobody).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "plugins/single_instance/single_instance.hpp"
#include "shell/runtime.hpp"
#include "support/files.hpp"

namespace kavuno::plugins::single_instance {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using kavuno::testing::TempDir;

constexpr uid_t NOBODY = 65534;

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Launch> launches;

  LaunchHandler handler() {
    return [this](Launch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
      changed.notify_all();
    };
  }
  std::vector<Launch> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return launches.size() >= count; });
    return launches;
  }
};

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Connects, writes `bytes` (as far as the peer reads them) and closes.
void send_raw(const std::string& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(std::size_t(n));
  }
  ::close(fd);
}

// Runs `body` in a child process as user nobody; its exit status.
int as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstanceSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the tests fork peers as nobody"; }
  void listen() {
    auto made = listen_for_launches(shell::runtime::io_context(), path, received.handler());
    ASSERT_TRUE(made) << made.error();
    listener = *made;
  }

  TempDir dir;
  std::string path = (dir.path() / "app_si.sock").string();
  Received received;
  std::shared_ptr<Listener> listener;
};

TEST_F(InstanceSocket, HandsTheDirectoryAndArgumentsOverExactly) {
  listen();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(still_bound(*listener, path));

  auto sent = notify_running_instance(
      path, launch_message("/w d\xff", {"/bin/app", "", "a\tb", "\xfe", "한"}));
  EXPECT_EQ(sent.outcome, Notified::Sent) << sent.diagnostic;
  auto launches = received.wait_for(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], (Launch{"/w d\uFFFD", {"/bin/app", "", "a\tb", "\uFFFD", "한"}}));
}

TEST_F(InstanceSocket, ServesConnectionsInOrderAndDropsBadOnes) {
  listen();
  send_raw(path, "/first\0\0a"s);
  send_raw(path, "");                                        // sent nothing
  send_raw(path, "no pair of zeros");                        // both parts empty
  send_raw(path, "\xff\0\0a"s);                              // not UTF-8: dropped
  send_raw(path, std::string(MAX_LAUNCH_MESSAGE + 1, 'a'));  // too long: dropped
  send_raw(path, "/last\0\0z"s);
  auto launches = received.wait_for(4);
  std::this_thread::sleep_for(200ms);
  launches = received.wait_for(4);
  EXPECT_EQ(launches,
            (std::vector<Launch>{{"/first", {"a"}}, {"", {""}}, {"", {""}}, {"/last", {"z"}}}));
}

TEST_F(InstanceSocket, DropsConnectionsOfAnotherUser) {
  listen();
  // Let nobody reach the socket at all, so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(as_nobody([&] {
              int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
              sockaddr_un addr = address(path);
              if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
              (void)::send(fd, "/nobody\0\0x", 10, MSG_NOSIGNAL);
              ::close(fd);
              return 0;
            }),
            0);
  send_raw(path, "/root\0\0y"s);
  auto launches = received.wait_for(1);
  std::this_thread::sleep_for(200ms);
  launches = received.wait_for(1);
  EXPECT_EQ(launches, (std::vector<Launch>{{"/root", {"y"}}}));
}

TEST_F(InstanceSocket, NotifyBecomesTheInstanceWithoutAListener) {
  EXPECT_EQ(notify_running_instance(path, "m").outcome, Notified::BecomeInstance);  // no file

  // A stale socket file: bound once, nobody accepting now.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(notify_running_instance(path, "m").outcome, Notified::BecomeInstance);
}

TEST_F(InstanceSocket, NotifyRunsWithoutAGuardBesideAnotherUsersSocket) {
  // A file of another user at the path.
  kavuno::testing::write_file(path, "x");
  ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
  auto found = notify_running_instance(path, "m");
  EXPECT_EQ(found.outcome, Notified::NoGuard);
  EXPECT_NE(found.diagnostic.find("belongs to user 65534"), std::string::npos) << found.diagnostic;
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A socket file of ours, served by a process of another user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
      ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      ::_exit(2);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  found = notify_running_instance(path, "m");
  EXPECT_EQ(found.outcome, Notified::NoGuard);
  EXPECT_NE(found.diagnostic.find("served by user 65534"), std::string::npos) << found.diagnostic;
  (void)::write(done[1], &c, 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(NotifyRunningInstance, APathTooLongForASocketRunsWithoutAGuard) {
  EXPECT_EQ(notify_running_instance("/tmp/" + std::string(200, 'x'), "m").outcome,
            Notified::NoGuard);
}

}  // namespace
}  // namespace kavuno::plugins::single_instance
