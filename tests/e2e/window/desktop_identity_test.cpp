// How the desktop knows the program: the window's class against the .desktop file, the display
// backend it picks on a Wayland session, and where the web engine keeps its data.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

constexpr const char* IDENTIFIER = "com.kavuno.desktop";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names directly inside `folder`.
std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.insert(e.path().filename().string());
  return out;
}

// The .desktop file as `cmake --install` writes it.
std::string desktop_entry() {
  std::string text = read_text(KAVUNO_SOURCE_DIR "/cmake/install/desktop-entry.in");
  for (auto [from, to] : {std::pair{"@KAVUNO_FOLDER@", "/opt/kavuno-desktop"},
                          std::pair{"@KAVUNO_EXECUTABLE_NAME@", "kavuno_desktop"},
                          std::pair{"@KAVUNO_IDENTIFIER@", IDENTIFIER}})
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, std::strlen(from), to);
  return text;
}

TEST(DesktopIdentity, TheWindowsClassNamesTheDesktopFile) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  auto id = display.find_window("로미네");
  ASSERT_TRUE(id);
  auto [rc, out] = display.run({"/usr/bin/xprop", "-id", std::to_string(*id), "WM_CLASS"});
  ASSERT_EQ(rc, 0);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex(R"re(WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)")re")))
      << out;
  // Docks tie a window to <instance>.desktop, or to the file whose StartupWMClass is the instance.
  EXPECT_EQ(m[1].str(), IDENTIFIER);
  std::string entry = desktop_entry();
  EXPECT_NE(entry.find(std::string("\nStartupWMClass=") + IDENTIFIER + "\n"), std::string::npos)
      << entry;

  // And the file stays valid.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/desktop-file-validate"))
      << "desktop-file-utils is missing: scripts/setup installs it";
  std::string file = scratch_dir() + IDENTIFIER + ".desktop";
  std::ofstream(file, std::ios::binary) << entry;
  auto [valid, report] = display.run({"/usr/bin/desktop-file-validate", file});
  EXPECT_EQ(valid, 0) << report;
}

// The web engine's website data and cache sit in folders named by the identifier under the XDG
// base folders, beside the configuration.
TEST(DesktopIdentity, WebsiteDataAndCacheAreNamedByTheIdentifier) {
  Display display;
  std::string data = scratch_dir() + "data", cache = scratch_dir() + "cache";
  Program app(display, {.env = {{"XDG_DATA_HOME", data}, {"XDG_CACHE_HOME", cache}}});
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  // Something for the data store to keep.
  app.eval("localStorage.setItem('kept', 'yes'), true");
  app.request({{"cmd", "exit"}});
  EXPECT_EQ(app.wait_exit(), 0);
  // (Other libraries keep caches of their own there, such as mesa's shader cache.)
  for (const auto& folder : {data, cache}) {
    auto names = entries(folder);
    EXPECT_TRUE(names.contains(IDENTIFIER)) << folder;
    for (const auto& name : names)
      EXPECT_FALSE(name.starts_with("kavuno")) << folder << "/" << name;
  }
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(data) / IDENTIFIER / "localstorage"));
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(cache) / IDENTIFIER / "WebKitCache"));
}

// The executable's name, which earlier versions kept their website data under.
constexpr const char* EARLIER = "kavuno_desktop";

// Website data as a test plants it: one file with `text` in it.
void plant_data(const std::filesystem::path& folder, const std::string& text) {
  std::filesystem::create_directories(folder / "localstorage");
  std::ofstream(folder / "localstorage" / "kept") << text;
}

// Website data an earlier version kept under the executable's name is carried over to the
// identifier's folder, which the web engine uses: the user stays signed in.
TEST(DesktopIdentity, WebsiteDataOfAnEarlierVersionIsCarriedOver) {
  Display display;
  const std::filesystem::path data = scratch_dir() + "data";
  plant_data(data / EARLIER, "yes");

  Program app(display, {.env = {{"XDG_DATA_HOME", data.string()},
                                {"XDG_CACHE_HOME", scratch_dir() + "cache"}}});
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(data / EARLIER));
  EXPECT_EQ(read_text(data / IDENTIFIER / "localstorage" / "kept"), "yes");
  app.request({{"cmd", "exit"}});
  EXPECT_EQ(app.wait_exit(), 0);
}

// Started through a link named like another program, the program leaves that program's folder
// where it is and still carries over its own earlier one.
TEST(DesktopIdentity, AnotherNameDoesNotCarryOverThatProgramsData) {
  Display display;
  const std::filesystem::path data = scratch_dir() + "data";
  const std::string other = "evolution";
  std::filesystem::create_directory(scratch_dir() + "bin");
  std::filesystem::create_symlink(launcher_path(), scratch_dir() + "bin/" + other);
  plant_data(data / other, "the other program's");
  plant_data(data / EARLIER, "yes");

  Program app(display, {.env = {{"XDG_DATA_HOME", data.string()},
                                {"XDG_CACHE_HOME", scratch_dir() + "cache"}},
                        .launcher = scratch_dir() + "bin/" + other});
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  EXPECT_EQ(entries(data / other), std::set<std::string>{"localstorage"});
  EXPECT_EQ(read_text(data / other / "localstorage" / "kept"), "the other program's");
  EXPECT_FALSE(std::filesystem::exists(data / EARLIER));
  EXPECT_EQ(read_text(data / IDENTIFIER / "localstorage" / "kept"), "yes");
  app.request({{"cmd", "exit"}});
  EXPECT_EQ(app.wait_exit(), 0);
}

// A stand-in Wayland compositor: it takes connections and closes them, noting who made them.
class FakeCompositor {
 public:
  explicit FakeCompositor(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) take_pending();
      }
    });
  }
  ~FakeCompositor() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Everyone who has connected so far.
  std::set<pid_t> peers() {
    take_pending();
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  void take_pending() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) continue;
      std::lock_guard lock(mutex_);
      peers_.insert(peer.pid);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::set<pid_t> peers_;
  std::thread thread_;
};

// On a Wayland session the window goes to XWayland, where the program can place its window and
// take focus: with both displays there, the program never tries the Wayland one. (The web
// engine's web process opens GTK for its theme and does try it; it owns no window.)
TEST(DesktopIdentity, X11IsPreferredWhenWaylandIsThereToo) {
  Display display;
  FakeCompositor wayland(scratch_dir() + "wayland-0");
  // GTK tries Wayland only with a runtime folder.
  Program app(display,
              {.env = {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", scratch_dir()}}});
  ASSERT_TRUE(app.wait_load_finished()) << app.stderr_text();
  EXPECT_TRUE(display.find_window("로미네"));
  EXPECT_FALSE(wayland.peers().contains(app.pid()));
}

}  // namespace
}  // namespace kavuno::e2e
