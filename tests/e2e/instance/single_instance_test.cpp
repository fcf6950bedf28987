// The single-instance guard in the real program: later launches hand over and end with status 0,
// a stale socket is cleared, the socket goes at exit, and another user's launch is not served.
#include <linux/kcmp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

bool visible(Program& app) {
  json answer = app.request({{"cmd", "window"}});
  return answer.contains("ok") && answer["ok"].value("visible", false);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_launch(const json& e) { return e.value("event", "") == "launch"; }

bool can_connect(const std::string& path) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(probe);
  return ok;
}

// The process's state letter from /proc ('Z' for a zombie), or '?' when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Every process below `pid` (WebKit's web and network processes, and whatever they start).
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{pid};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    for (pid_t child; in >> child;) {
      found.push_back(child);
      parents.push_back(child);
    }
  }
  return found;
}

// What each descriptor above standard error of `pid` refers to ("socket:[123]", a path, ...).
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    int fd = std::stoi(entry.path().filename().string());
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (fd > 2 && !ec) out[fd] = target.string();
  }
  return out;
}

// Whether the two descriptors are one open file (kcmp): a leak, not two opens of one path.
bool same_open_file(pid_t a, int fd_a, pid_t b, int fd_b) {
  return ::syscall(SYS_kcmp, a, b, KCMP_FILE, fd_a, fd_b) == 0;
}

// Whether the program's descriptor is one it inherited from this test process.
bool inherited(pid_t program, int fd) {
  for (const auto& [own_fd, target] : descriptors(::getpid()))
    if (same_open_file(program, fd, ::getpid(), own_fd)) return true;
  return false;
}

// Hides the window as its close button does and waits until it is gone.
void hide_window(Program& app) {
  app.close_window();
  ASSERT_TRUE(wait_until([&] { return !visible(app); }));
}

TEST(SingleInstance, ALaterLaunchHandsOverAndTheFirstShowsItsWindow) {
  Display display({.window_manager = true});
  Program first(display);
  ASSERT_TRUE(first.wait_load_finished()) << first.stderr_text();
  struct stat st {};
  ASSERT_EQ(::lstat(instance_socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  hide_window(first);

  std::size_t before = first.events().size();
  std::string cwd = scratch_dir() + "launched from";
  std::filesystem::create_directory(cwd);
  Program later(display, {.hook = false, .args = {"", "a b", "\xff\xfe", "한"}, .cwd = cwd});
  EXPECT_EQ(later.wait_exit(10s), 0) << later.stderr_text();
  EXPECT_FALSE(exists(state_file())) << "a later launch writes no window state";

  auto launch = first.wait_event(is_launch);
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["cwd"], cwd);
  EXPECT_EQ((*launch)["args"], json::array({launcher_path(), "", "a b", "\uFFFD\uFFFD", "한"}));
  EXPECT_TRUE(wait_until([&] { return visible(first); }));
  EXPECT_TRUE(wait_until([&] {
    auto events = first.events();
    for (std::size_t i = before; i < events.size(); ++i)
      if (events[i].value("name", "") == "focused" && events[i].value("focused", false))
        return true;
    return false;
  })) << "the window comes back focused";

  // A second later launch works the same, even with no display: it hands over before it opens
  // one. Then the socket goes with the instance.
  hide_window(first);
  Program again(display, {.hook = false, .wrapper = {"/usr/bin/env", "-u", "DISPLAY"}});
  EXPECT_EQ(again.wait_exit(10s), 0);
  EXPECT_TRUE(wait_until([&] { return visible(first); }));
  first.request({{"cmd", "exit"}});
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_FALSE(exists(instance_socket()));
}

TEST(SingleInstance, AStaleSocketFileIsReplacedAndGoesAtExit) {
  Display display;
  // Left by an instance that ended without clean-up: bound, nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, instance_socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  Program app(display);
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  ASSERT_TRUE(wait_until([] {
    int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, instance_socket().c_str(), sizeof to.sun_path - 1);
    bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(probe);
    return ok;
  })) << "the instance listens on the path again";
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(exists(instance_socket()));
}

TEST(SingleInstance, ALaunchOfAnotherUserIsNotHandedOver) {
  Display display;
  Program first(display);
  ASSERT_TRUE(first.wait_load_finished()) << first.stderr_text();
  hide_window(first);
  // Let nobody reach the folder; the socket itself stays 0600.
  ASSERT_EQ(::chmod(scratch_dir().c_str(), 0755), 0);
  Program stranger(display, {.hook = false,
                             .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"}});
  // It runs without a guard: it neither ends with 0 nor shows the first instance's window.
  auto status = stranger.wait_exit(3s);
  EXPECT_NE(status, std::optional<int>(0));
  EXPECT_FALSE(first.wait_event(is_launch, 1s));
  EXPECT_FALSE(visible(first));
  EXPECT_TRUE(exists(instance_socket()));
}

// Another user's program holds the shared path (here the test's folder, sticky and open to all
// like /tmp). This user's first launch listens in its own runtime folder, and every later launch
// finds it there, while the other program runs, after it quits and after it comes back.
TEST(SingleInstance, BesideAnotherUsersInstanceAUserStillRunsOnlyOne) {
  Display display;
  ASSERT_EQ(::chmod(scratch_dir().c_str(), 01777), 0);
  const std::string home = scratch_dir() + "nobody";
  for (const char* sub : {"", "/run"}) {
    std::string folder = home + sub;
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  auto run_as_nobody = [&] {
    return std::make_unique<Program>(
        display, ProgramOptions{.env = {{"HOME", home},
                                        {"XDG_CONFIG_HOME", home + "/config"},
                                        {"XDG_CACHE_HOME", home + "/cache"},
                                        {"XDG_DATA_HOME", home + "/data"},
                                        {"XDG_RUNTIME_DIR", home + "/run"}},
                                .hook = false,
                                .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"}});
  };
  auto other = run_as_nobody();
  ASSERT_TRUE(wait_until([] { return can_connect(instance_socket()); }, 30s))
      << other->stderr_text();

  Program first(display);
  ASSERT_TRUE(first.wait_load_finished()) << first.stderr_text();
  const std::string own = scratch_dir() + "run/com_kavuno_desktop_si.sock";
  EXPECT_TRUE(exists(own));
  // Hidden through the hook: both users' windows bear the same title.
  auto later_hands_over = [&] {
    first.request({{"cmd", "hide"}});
    if (!wait_until([&] { return !visible(first); })) return false;
    Program later(display, {.hook = false});
    return later.wait_exit(10s) == std::optional<int>(0) &&
           wait_until([&] { return visible(first); });
  };
  EXPECT_TRUE(later_hands_over()) << "while the other user's program runs";
  other->signal(SIGTERM);
  EXPECT_EQ(other->wait_exit(), 0);
  EXPECT_FALSE(exists(instance_socket()));
  EXPECT_TRUE(later_hands_over()) << "after the other user's program quit";
  other = run_as_nobody();
  ASSERT_TRUE(wait_until([] { return can_connect(instance_socket()); }, 30s))
      << other->stderr_text();
  EXPECT_TRUE(later_hands_over()) << "after the other user's program came back";
  std::size_t launches = 0;
  for (const auto& e : first.events()) launches += is_launch(e);
  EXPECT_EQ(launches, 3u);
}

// WebKit starts its web and network processes from the program; they run remote content and
// must hold nothing of the program's own: no descriptor of a child may share an open file with
// one of the program's. Not the program's own: what it inherited from this test, WebKit's shared
// memory, and devices (WebKit keeps /dev/urandom open in every process).
TEST(SingleInstance, ChildProcessesHoldNoDescriptorOfTheProgram) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  ASSERT_TRUE(wait_until([] { return can_connect(instance_socket()); }));
  auto children = descendants(app.pid());
  ASSERT_FALSE(children.empty()) << "no web process";

  auto own = descriptors(app.pid());
  std::string leaked;
  for (pid_t child : children)
    for (const auto& [fd, target] : descriptors(child))
      for (const auto& [own_fd, own_target] : own)
        if (same_open_file(app.pid(), own_fd, child, fd) && !inherited(app.pid(), own_fd) &&
            !target.starts_with("/memfd:") && !target.starts_with("/dev/"))
          leaked += std::to_string(child) + " fd " + std::to_string(fd) + " -> " + target + "\n";
  EXPECT_EQ(leaked, "");
}

// A killed instance leaves its socket file; a launch straight after finds nobody there and runs
// as the instance, even while the killed program's web processes linger (stopped here until the
// launch has chosen, so that they are still there when it connects).
TEST(SingleInstance, ALaunchStraightAfterAKillShowsItsWindow) {
  Display display;
  Program first(display);
  ASSERT_TRUE(first.wait_load_finished()) << first.stderr_text();
  ASSERT_TRUE(wait_until([] { return can_connect(instance_socket()); }));
  struct stat old {};
  ASSERT_EQ(::lstat(instance_socket().c_str(), &old), 0);
  auto children = descendants(first.pid());
  for (pid_t child : children) ::kill(child, SIGSTOP);
  first.signal(SIGKILL);
  // Dead, with every thread gone and so every descriptor closed.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    auto tasks =
        std::filesystem::directory_iterator("/proc/" + std::to_string(first.pid()) + "/task", ec);
    return process_state(first.pid()) == 'Z' && !ec &&
           std::distance(tasks, std::filesystem::directory_iterator()) == 1 &&
           descriptors(first.pid()).empty();
  }));

  Program next(display);
  // It binds a socket of its own, or (when the socket still accepts) hands over and ends.
  EXPECT_TRUE(wait_until([&] {
    struct stat now {};
    return !next.running() ||
           (::lstat(instance_socket().c_str(), &now) == 0 &&
            (now.st_ino != old.st_ino || now.st_ctim.tv_sec != old.st_ctim.tv_sec ||
             now.st_ctim.tv_nsec != old.st_ctim.tv_nsec));
  }));
  ASSERT_TRUE(next.running()) << "the launch handed over to a dead instance, status "
                              << next.wait_exit().value_or(-1) << ": " << next.stderr_text();
  // The web processes of a killed program end soon by themselves; they hold its website data.
  for (pid_t child : children) ::kill(child, SIGKILL);
  EXPECT_TRUE(next.wait_load_finished()) << next.stderr_text();
  EXPECT_TRUE(wait_until([&] { return visible(next); }));
}

}  // namespace
}  // namespace kavuno::e2e
