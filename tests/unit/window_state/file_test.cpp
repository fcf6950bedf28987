// The window-state file: what counts as a valid file, the exact text written, and whole writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/window_state/file.hpp"
#include "support/files.hpp"

// Every fsync of this test binary goes through here (the store is linked into it), so a test can
// see what was synced and when; the call itself is the real one.
namespace {
std::function<void(int)> g_on_fsync;
}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (g_on_fsync) g_on_fsync(fd);
  return real(fd);
}

namespace kavuno::plugins::window_state {
namespace {

using kavuno::testing::read_file;
using kavuno::testing::TempDir;
using kavuno::testing::write_file;

constexpr const char* RECORD =
    R"({"width": 1000, "height": 760, "x": -5, "y": 120, "prev_x": 320, "prev_y": 130,
        "maximized": true, "visible": false, "decorated": true, "fullscreen": false})";
const WindowState PARSED{1000, 760, -5, 120, 320, 130, true, false, true, false};

std::string with(std::string_view replace, std::string_view by) {
  std::string text = RECORD;
  text.replace(text.find(replace), replace.size(), by);
  return "{\"main\": " + text + "}";
}

TEST(WindowStateFile, ReadsObjectAndArrayRecords) {
  EXPECT_EQ(parse_window_states(std::string("{\"main\": ") + RECORD + "}"),
            (WindowStates{{"main", PARSED}}));
  EXPECT_EQ(parse_window_states(
                R"({"main": [1000, 760, -5, 120, 320, 130, true, false, true, false], "b": )" +
                std::string(RECORD) + "}"),
            (WindowStates{{"main", PARSED}, {"b", PARSED}}));
  EXPECT_EQ(parse_window_states("{}"), WindowStates{});
  // Keys not in the record are ignored, whatever their value.
  EXPECT_EQ(parse_window_states(with("\"width\"", R"("extra": {"a": [1, {"b": null}]}, "width")")),
            (WindowStates{{"main", PARSED}}));
}

TEST(WindowStateFile, AnyFaultMakesTheWholeFileEmpty) {
  const std::string valid = std::string("\"ok\": ") + RECORD;
  const std::string deep = std::string(MAX_STATE_DEPTH, '[') + std::string(MAX_STATE_DEPTH, ']');
  const std::string faults[] = {
      with(", \"fullscreen\": false", ""),                               // a key missing
      with("\"x\": -5", "\"x\": -5, \"x\": 7"),                          // a key twice
      with("\"width\": 1000", "\"width\": -1"),                          // unsigned below range
      with("\"width\": 1000", "\"width\": 4294967296"),                  // unsigned above range
      with("\"x\": -5", "\"x\": 2147483648"),                            // signed above range
      with("\"x\": -5", "\"x\": -2147483649"),                           // signed below range
      with("\"y\": 120", "\"y\": 120.0"),                                // not an integer
      with("\"maximized\": true", "\"maximized\": 1"),                   // not a boolean
      with("\"height\": 760", "\"height\": \"760\""),                    // a text
      with("\"width\"", "\"deep\": " + deep + ", \"width\""),            // nested too deep
      R"({"main": [1000, 760, -5, 120, 320, 130, true, false, true]})",  // nine values
      R"({"main": [1000, 760, -5, 120, 320, 130, true, false, true, false, 1]})",  // eleven
      R"({"main": null})",
      "[]",
      "{\"main\": " + std::string(RECORD),  // cut short
      "",
  };
  for (const auto& text : faults) {
    EXPECT_EQ(parse_window_states(text), WindowStates{}) << text;
    // One bad record spoils the good ones beside it.
    if (text.starts_with("{\"main\": {")) {
      EXPECT_EQ(parse_window_states("{" + valid + ", " + text.substr(1)), WindowStates{}) << text;
    }
  }
  // Depth up to the limit is fine.
  std::string at_limit(MAX_STATE_DEPTH - 2, '[');
  at_limit += std::string(MAX_STATE_DEPTH - 2, ']');
  EXPECT_EQ(parse_window_states(with("\"width\"", "\"deep\": " + at_limit + ", \"width\"")).size(),
            1u);
}

TEST(WindowStateFile, WritesTwoSpaceIndentedRecordsInKeyOrder) {
  EXPECT_EQ(serialize_window_states({{"main", PARSED}}),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1000,\n"
            "    \"height\": 760,\n"
            "    \"x\": -5,\n"
            "    \"y\": 120,\n"
            "    \"prev_x\": 320,\n"
            "    \"prev_y\": 130,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  WindowStates extremes{{"a", {4294967295u, 0, -2147483647 - 1, 2147483647, 0, 0}}};
  EXPECT_EQ(parse_window_states(serialize_window_states(extremes)), extremes);
}

TEST(WindowStateFile, SavesWholeAndLoadsBack) {
  TempDir dir;
  auto file = dir.path() / "new" / "folders" / STATE_FILE_NAME;
  WindowStates states{{"main", PARSED}, {"other", {}}};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  // Replaced, not appended to; no temporary file left beside it.
  states["main"].width = 900;
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(read_file(file), serialize_window_states(states));
  EXPECT_EQ(kavuno::testing::list_tree(file.parent_path()),
            std::vector<std::string>{STATE_FILE_NAME});

  // A folder that cannot be made: an error, and nothing else changes.
  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(save_window_states(dir.path() / "plain" / STATE_FILE_NAME, {}));
  EXPECT_EQ(load_window_states(file), states);
}

TEST(WindowStateFile, TheFolderIsSyncedAfterTheRename) {
  TempDir dir;
  auto file = dir.path() / STATE_FILE_NAME;
  write_file(file, "old");
  WindowStates states{{"main", PARSED}};
  // What the file held each time its folder was synced.
  std::vector<std::string> at_folder_sync;
  g_on_fsync = [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        std::filesystem::equivalent(
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)), dir.path()))
      at_folder_sync.push_back(read_file(file));
  };
  auto saved = save_window_states(file, states);
  g_on_fsync = nullptr;
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(at_folder_sync, std::vector<std::string>{serialize_window_states(states)});
}

// Only a regular file is read: a FIFO would block start-up in open() until a writer came (the
// read runs on a thread, and the test writes into a FIFO that is still waited on, to free it).
TEST(WindowStateFile, WhatIsNotARegularFileLoadsEmptyAtOnce) {
  TempDir dir;
  std::string text = std::string("{\"main\": ") + RECORD + "}";
  auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto folder = dir.path() / "folder.json";
  std::filesystem::create_directory(folder);
  auto device = dir.path() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", device);
  auto socket_file = dir.path() / "socket.json";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_file.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto link = dir.path() / "link.json";  // a link to a regular file is read
  write_file(dir.path() / "real.json", text);
  std::filesystem::create_symlink(dir.path() / "real.json", link);

  for (const auto& path : {fifo, folder, device, socket_file, link}) {
    std::promise<WindowStates> loaded;
    auto result = loaded.get_future();
    std::thread([loaded = std::move(loaded), path]() mutable {
      loaded.set_value(load_window_states(path));
    }).detach();
    bool at_once = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(at_once) << path << " blocks the load";
    if (!at_once) {
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        (void)::write(writer, text.data(), text.size());
        ::close(writer);
      }
    }
    WindowStates states = result.get();
    EXPECT_EQ(states.size(), path == link ? 1u : 0u) << path;
  }
  ::close(listener);
}

TEST(WindowStateFile, MissingOrOverlongFilesLoadEmpty) {
  TempDir dir;
  EXPECT_EQ(load_window_states(dir.path() / "none.json"), WindowStates{});
  std::string text = std::string("{\"main\": ") + RECORD + "}";
  auto file = dir.path() / "long.json";
  write_file(file, text + std::string(MAX_STATE_FILE, ' '));
  EXPECT_EQ(load_window_states(file), WindowStates{});
  write_file(file, text + std::string(MAX_STATE_FILE - text.size(), ' '));
  EXPECT_EQ(load_window_states(file).size(), 1u);
}

TEST(WindowStateFile, ConfigFolderFromXdgConfigHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> dir;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/com.kavuno.desktop"},
      {nullptr, "/home/u", "/home/u/.config/com.kavuno.desktop"},
      {"relative", "/home/u", "/home/u/.config/com.kavuno.desktop"},  // not absolute: ignored
      {"", "/home/u", "/home/u/.config/com.kavuno.desktop"},
      {nullptr, nullptr, std::nullopt},
  };
  std::string saved_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  for (const auto& c : cases) {
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(config_dir("com.kavuno.desktop"), c.dir) << (c.xdg ? c.xdg : "(unset)");
  }
  saved_xdg.empty() ? unsetenv("XDG_CONFIG_HOME") : setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace kavuno::plugins::window_state
