// The single-instance guard in the real program: later launches hand over and end with status 0,
// a stale socket is cleared, the socket goes at exit, and another user's launch is not served.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace kavuno::e2e
