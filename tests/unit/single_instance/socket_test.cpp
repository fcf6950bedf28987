// The instance socket end to end, with real sockets: notify running instance on one side, the
// listener on the async runtime on the other, and peers of another user (forked, as nobody).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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

// A listening socket at `path` of user nobody, in a child process, until the object goes.
class NobodysSocket {
 public:
  explicit NobodysSocket(const std::string& path) {
    int ready[2], done[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);  // so that the parent's close ends the wait below
      if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
        ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        ::_exit(2);
      char c = 1;
      (void)::write(ready[1], &c, 1);
      (void)::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c = 0;
    listening_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~NobodysSocket() { stop(); }
  bool listening() const { return listening_; }
  // Ends the child; the socket file stays, as after a crash.
  void stop() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool listening_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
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

TEST_F(InstanceSocket, NotifyTellsASocketOfAnotherUser) {
  // A file of another user at the path.
  kavuno::testing::write_file(path, "x");
  ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
  auto found = notify_running_instance(path, "m");
  EXPECT_EQ(found.outcome, Notified::OtherUser);
  EXPECT_NE(found.diagnostic.find("belongs to user 65534"), std::string::npos) << found.diagnostic;
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A socket file of ours, served by a process of another user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  NobodysSocket nobody(path);
  ASSERT_TRUE(nobody.listening());
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  found = notify_running_instance(path, "m");
  EXPECT_EQ(found.outcome, Notified::OtherUser);
  EXPECT_NE(found.diagnostic.find("served by user 65534"), std::string::npos) << found.diagnostic;
}

// A file manager opening many files hands over more than a megabyte; it arrives whole, also from
// a sender that writes slowly.
TEST_F(InstanceSocket, LongLaunchesArriveWhole) {
  listen();
  std::vector<std::string> args{"/bin/app"};
  for (int i = 0; args.size() < 9000; ++i)
    args.push_back("/home/u/photos/" + std::string(100, 'p') + std::to_string(i) + ".jpg");
  std::string message = launch_message("/home/u", args);
  ASSERT_GT(message.size(), std::size_t{1100000});
  auto sent = notify_running_instance(path, message);
  EXPECT_EQ(sent.outcome, Notified::Sent) << sent.diagnostic;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string_view rest = message;
  bool all_written = true;
  while (!rest.empty() && all_written) {
    auto piece = rest.substr(0, 64 * 1024);
    all_written = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size());
    rest.remove_prefix(piece.size());
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  EXPECT_TRUE(all_written) << std::strerror(errno);

  auto launches = received.wait_for(2);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0], (Launch{"/home/u", args}));
  EXPECT_EQ(launches[1], (Launch{"/home/u", args}));
}

// Past the bound the listener reads on to the end: the sender's write succeeds, the message is
// dropped, and the next launch is served.
TEST_F(InstanceSocket, AMessagePastTheBoundIsReadToItsEndAndDropped) {
  listen();
  auto sent = notify_running_instance(path, std::string(MAX_LAUNCH_MESSAGE + (1 << 20), 'a'));
  EXPECT_EQ(sent.outcome, Notified::Sent) << sent.diagnostic;
  EXPECT_EQ(notify_running_instance(path, "/next\0\0b"s).outcome, Notified::Sent);
  auto launches = received.wait_for(1);
  std::this_thread::sleep_for(200ms);
  launches = received.wait_for(1);
  EXPECT_EQ(launches, (std::vector<Launch>{{"/next", {"b"}}}));
}

// The user's own runtime folder serves when another user holds the shared path.
class TwoPaths : public InstanceSocket {
 protected:
  void SetUp() override {
    InstanceSocket::SetUp();
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // like /tmp
    std::filesystem::create_directory(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    both = paths();
  }
  Claim claim(const std::string& message) {
    return claim_instance(shell::runtime::io_context(), both, message, received.handler());
  }
  InstancePaths paths() {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    return instance_paths("app", dir.path().string() + "/");
  }

  std::string runtime = (dir.path() / "run").string();
  std::string own = runtime + "/app_si.sock";
  InstancePaths both;
};

TEST_F(TwoPaths, TheRuntimeFolderCountsOnlyWhenItIsTheUsersAlone) {
  EXPECT_EQ(paths().shared, path);
  EXPECT_EQ(paths().own, own);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "run");  // relative
    EXPECT_EQ(instance_paths("app", dir.path().string() + "/").own, "");
  }
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  EXPECT_EQ(paths().own, "");
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), NOBODY, NOBODY), 0);
  EXPECT_EQ(paths().own, "");
}

TEST_F(TwoPaths, AUserBesideAnotherUsersInstanceRunsOneInstanceOfTheirOwn) {
  auto nobody = std::make_unique<NobodysSocket>(path);
  ASSERT_TRUE(nobody->listening());

  auto first = claim("/1\0\0a"s);
  EXPECT_EQ(first.outcome, Notified::BecomeInstance);
  EXPECT_EQ(first.path, own);
  ASSERT_TRUE(first.listener) << first.diagnostic;

  // Later launches reach it while the other user's instance runs, after it is killed (its file
  // left behind), and after its file is gone too.
  EXPECT_EQ(claim("/2\0\0b"s).outcome, Notified::Sent);
  nobody->stop();
  EXPECT_EQ(claim("/3\0\0c"s).outcome, Notified::Sent);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(claim("/4\0\0d"s).outcome, Notified::Sent);
  EXPECT_EQ(received.wait_for(3),
            (std::vector<Launch>{{"/2", {"b"}}, {"/3", {"c"}}, {"/4", {"d"}}}));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nobody listens on the shared path";
}

TEST_F(TwoPaths, WithoutARuntimeFolderALaunchBesideAnotherUserRunsWithoutAGuard) {
  NobodysSocket nobody(path);
  ASSERT_TRUE(nobody.listening());
  auto found = hand_over({path, ""}, "m");
  EXPECT_EQ(found.outcome, Notified::NoGuard);
  EXPECT_NE(found.diagnostic.find("65534"), std::string::npos) << found.diagnostic;
}

// Two first launches at once: one instance, every other launch handed over to it.
TEST_F(TwoPaths, LaunchesAtOnceEndAsOneInstance) {
  constexpr int LAUNCHES = 8;
  std::barrier start(LAUNCHES);
  std::vector<Claim> claims(LAUNCHES);
  std::vector<std::thread> threads;
  for (int i = 0; i < LAUNCHES; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      claims[i] = claim("/" + std::to_string(i) + "\0\0x"s);
    });
  for (auto& t : threads) t.join();
  int instances = 0, sent = 0;
  for (const auto& c : claims) {
    instances += c.outcome == Notified::BecomeInstance && c.listener;
    sent += c.outcome == Notified::Sent;
  }
  EXPECT_EQ(instances, 1);
  EXPECT_EQ(sent, LAUNCHES - 1);
  EXPECT_EQ(received.wait_for(LAUNCHES - 1).size(), std::size_t(LAUNCHES - 1));
}

TEST(NotifyRunningInstance, APathTooLongForASocketRunsWithoutAGuard) {
  EXPECT_EQ(notify_running_instance("/tmp/" + std::string(200, 'x'), "m").outcome,
            Notified::NoGuard);
}

}  // namespace
}  // namespace kavuno::plugins::single_instance
