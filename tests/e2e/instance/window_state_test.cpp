// The window-state store in the real program under openbox: what a run leaves in the file, and
// how the next run's window comes back.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, so
// comparisons fail instead of throwing.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first because the state file's folder need not exist before a program
// has run; the temporary stream is closed and flushed at the end of the statement, before any
// launch.
void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds, byte for byte, the text the program is expected to write: key order, two-space
// indentation and no trailing newline. The tests compare whole files, so any change to the
// program's output format must be made here too. "visible" and "decorated" are always written as
// true.
std::string record(int width, int height, int x, int y, int prev_x, int prev_y, bool maximized,
                   bool fullscreen) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "{\n  \"main\": {\n    \"width\": " + std::to_string(width) +
         ",\n    \"height\": " + std::to_string(height) + ",\n    \"x\": " + std::to_string(x) +
         ",\n    \"y\": " + std::to_string(y) + ",\n    \"prev_x\": " + std::to_string(prev_x) +
         ",\n    \"prev_y\": " + std::to_string(prev_y) +
         ",\n    \"maximized\": " + flag(maximized) +
         ",\n    \"visible\": true,\n    \"decorated\": true,\n" +
         "    \"fullscreen\": " + flag(fullscreen) + "\n  }\n}";
}

// A running program with its window loaded.
struct Launch {
  // A load failure is kept in `loaded` rather than thrown, so each test can ASSERT on it and print
  // the program's stderr.
  explicit Launch(const Display& display) : app(display) {
    loaded = app.wait_load_finished().has_value();
  }
  // An answer without "ok" gives an empty object, whose lookups then compare as null and never
  // match.
  json window() {
    json answer = app.request({{"cmd", "window"}});
    return answer.value("ok", json::object());
  }
  // Waits until the window reports these values (x, y, width, height, maximized, ...).
  bool settles(const json& expected) {
    // Only the keys in `expected` are checked, and each poll fetches a fresh window report.
    return wait_until([&] {
      json w = window();
      for (auto& [key, value] : expected.items())
        if (w[key] != value) return false;
      return true;
    });
  }
  // Moves the window with the window manager and waits for it to settle; where it is now.
  std::pair<int, int> move(const Display& display, int x, int y) {
    json before = window();
    xdotool(display, "windowmove", x, y);
    // The result of the wait is ignored: if the window manager leaves x where it was, the wait
    // simply runs out. The fixed pause gives the position time to stop changing before it is read.
    wait_until([&] { return window()["x"] != before["x"]; });
    std::this_thread::sleep_for(300ms);
    json w = window();
    return {w["x"].get<int>(), w["y"].get<int>()};
  }
  void xdotool(const Display& display, const std::string& action, int a, int b) {
    // The window is found by its title. A failed ASSERT here returns only from this helper, so the
    // calling test carries on.
    auto id = display.find_window("로미네");
    ASSERT_TRUE(id);
    display.run(
        {"/usr/bin/xdotool", action, std::to_string(*id), std::to_string(a), std::to_string(b)});
  }
  void quit() {
    app.request({{"cmd", "exit"}});
    EXPECT_EQ(app.wait_exit(), 0);
  }

  Program app;
  bool loaded = false;
};

// The default 1280 by 820 window centred on the 1920 by 1080 screen: (1920-1280)/2 = 320 and
// (1080-820)/2 = 130.
constexpr int CENTRE_X = (1920 - 1280) / 2, CENTRE_Y = (1080 - 820) / 2;

TEST(WindowState, AMovedAndResizedWindowComesBackWhereItWasLeft) {
  Display display({.window_manager = true});
  std::pair<int, int> place, size;
  {
    Launch run(display);
    ASSERT_TRUE(run.loaded) << run.app.stderr_text();
    place = run.move(display, 100, 120);
    run.xdotool(display, "windowsize", 1000, 760);
    // The resize has reached the window once its width is no longer the default 1280.
    ASSERT_TRUE(wait_until([&] { return run.window()["width"] != 1280; }));
    std::this_thread::sleep_for(300ms);
    size = {run.window()["width"].get<int>(), run.window()["height"].get<int>()};
    run.quit();
  }
  // Where the window manager put the window, which may differ from what xdotool asked.
  auto [x, y] = place;
  auto [width, height] = size;
  // prev_x/prev_y hold the place before the last move: the run started centred and was then moved
  // to `place`.
  EXPECT_EQ(read_text(state_file()), record(width, height, x, y, CENTRE_X, CENTRE_Y, false, false));
  {
    Launch again(display);
    ASSERT_TRUE(again.loaded);
    EXPECT_TRUE(again.settles({{"x", x}, {"y", y}, {"width", width}, {"height", height}}))
        << again.window();
    // Once the window is placed, the user's moves are tracked again.
    place = again.move(display, 300, 200);
    again.quit();
  }
  // After the second run's move, the previous place is the first run's x and y.
  EXPECT_EQ(read_text(state_file()),
            record(width, height, place.first, place.second, x, y, false, false));
}

TEST(WindowState, AMaximisedWindowKeepsItsSizeAndComesBackFromItsPlaceBefore) {
  Display display({.window_manager = true});
  std::pair<int, int> place;
  {
    Launch run(display);
    ASSERT_TRUE(run.loaded);
    place = run.move(display, 200, 150);
    run.app.request({{"cmd", "maximize"}});
    ASSERT_TRUE(run.settles({{"maximized", true}, {"width", 1920}})) << run.window();
    run.quit();
  }
  auto [x, y] = place;
  // A maximised record keeps the unmaximised 1280 by 820 size at 0,0, with the place from before
  // maximising as prev_x/prev_y. Unmaximising in the next run goes back to that place.
  EXPECT_EQ(read_text(state_file()), record(1280, 820, 0, 0, x, y, true, false));
  Launch again(display);
  ASSERT_TRUE(again.loaded);
  ASSERT_TRUE(again.settles({{"maximized", true}})) << again.window();
  again.app.request({{"cmd", "unmaximize"}});
  EXPECT_TRUE(
      again.settles({{"maximized", false}, {"x", x}, {"y", y}, {"width", 1280}, {"height", 820}}))
      << again.window();
}

TEST(WindowState, FullScreenComesBack) {
  Display display({.window_manager = true});
  {
    Launch run(display);
    ASSERT_TRUE(run.loaded);
    run.app.request({{"cmd", "fullscreen"}, {"on", true}});
    ASSERT_TRUE(run.settles({{"fullscreen", true}})) << run.window();
    run.quit();
  }
  EXPECT_NE(read_text(state_file()).find("\"fullscreen\": true"), std::string::npos);
  Launch again(display);
  ASSERT_TRUE(again.loaded);
  EXPECT_TRUE(again.settles({{"fullscreen", true}, {"width", 1920}, {"height", 1080}}))
      << again.window();
}

TEST(WindowState, ARecordMissingAKeyIsIgnoredAndOverwrittenAtExit) {
  Display display({.window_manager = true});
  std::string broken = record(1000, 760, 100, 120, 0, 0, false, false);
  // The text is cut at the fullscreen entry, so the record no longer carries that key. The run
  // must then start with the default centred window, and exit writes a full record over it.
  broken.replace(broken.find(",\n    \"fullscreen\": false"), 24, "");
  write_text(state_file(), broken);
  Launch run(display);
  ASSERT_TRUE(run.loaded);
  EXPECT_TRUE(run.settles({{"x", CENTRE_X}, {"y", CENTRE_Y}, {"width", 1280}, {"height", 820}}))
      << run.window();
  run.quit();
  EXPECT_EQ(read_text(state_file()), record(1280, 820, CENTRE_X, CENTRE_Y, 0, 0, false, false));
}

TEST(WindowState, APlaceOnAMonitorThatIsGoneRestoresOnlyTheSize) {
  Display display({.window_manager = true});
  // 5000,4000 lies outside the 1920 by 1080 screen. The size is kept and the window is centred:
  // (1920-1000)/2 = 460 and (1080-760)/2 = 160.
  write_text(state_file(), record(1000, 760, 5000, 4000, 0, 0, false, false));
  Launch run(display);
  ASSERT_TRUE(run.loaded);
  EXPECT_TRUE(run.settles(
      {{"width", 1000}, {"height", 760}, {"x", (1920 - 1000) / 2}, {"y", (1080 - 760) / 2}}))
      << run.window();
}

// The restore's own move, resize, maximise and full screen are no moves of the user's: a run in
// which nobody touches the window writes back the record it started from.
TEST(WindowState, AnUntouchedRunLeavesTheRecordAsItWas) {
  // `record` is the file written before launch, and `state` lists only the window fields to wait
  // for once it is restored.
  struct Case {
    const char* what;
    std::string record;
    json state;  // what the restored window shows
  };
  const Case cases[] = {
      {"maximised on a monitor that is gone",
       record(1000, 760, 5000, 4000, 5100, 4100, true, false),
       {{"maximized", true}, {"x", 0}, {"y", 0}}},
      {"maximised",
       record(1280, 820, 0, 0, 200, 150, true, false),
       {{"maximized", true}, {"x", 0}, {"y", 0}}},
      {"full screen",
       record(1920, 1080, 0, 0, 200, 150, false, true),
       {{"fullscreen", true}, {"width", 1920}, {"height", 1080}}},
  };
  Display display({.window_manager = true});
  // All cases share one display. Each Launch is destroyed at the end of its iteration, before the
  // next record is written.
  for (const auto& c : cases) {
    write_text(state_file(), c.record);
    Launch run(display);
    ASSERT_TRUE(run.loaded) << c.what;
    // Placed, and its place told to the store.
    EXPECT_TRUE(run.settles(c.state)) << c.what << ": " << run.window();
    // Quitting only after the "moved" event makes the store's record include the restored place.
    // Without it, the exit could write before the place is known.
    EXPECT_TRUE(run.app.wait_event([](const json& e) {
      return e.value("event", "") == "window" && e["name"] == "moved";
    })) << c.what;
    run.quit();
    EXPECT_EQ(read_text(state_file()), c.record) << c.what;
  }
}

// A FIFO where the file should be is no file: start-up does not wait for a writer.
TEST(WindowState, AFifoInPlaceOfTheFileIsIgnoredAndReplaced) {
  Display display;
  std::filesystem::create_directories(std::filesystem::path(state_file()).parent_path());
  // Opening a FIFO for reading blocks until a writer appears, so the launch loads only if start-up
  // passes over it.
  ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
  Launch run(display);
  ASSERT_TRUE(run.loaded) << run.app.stderr_text();
  run.quit();
  EXPECT_TRUE(std::filesystem::is_regular_file(state_file()));
  EXPECT_NE(read_text(state_file()).find("\"main\""), std::string::npos);
}

TEST(WindowState, AHiddenWindowIsStillWrittenAndComesBackInPlace) {
  Display display({.window_manager = true});
  std::pair<int, int> place;
  {
    Launch run(display);
    ASSERT_TRUE(run.loaded);
    place = run.move(display, 150, 100);
    // Closing hides the window while the program keeps running. The record is still written at
    // exit, with the place from the move.
    run.app.close_window();
    ASSERT_TRUE(run.settles({{"visible", false}})) << run.window();
    run.quit();
  }
  auto [x, y] = place;
  EXPECT_EQ(read_text(state_file()), record(1280, 820, x, y, CENTRE_X, CENTRE_Y, false, false));
  Launch again(display);
  ASSERT_TRUE(again.loaded);
  EXPECT_TRUE(again.settles({{"visible", true}, {"x", x}, {"y", y}})) << again.window();
}

TEST(WindowState, ARunEndedWithoutTheExitEventWritesNothing) {
  Display display;
  // "kept" is not a valid record. SIGKILL ends the program without its exit event, so the file
  // must stay exactly as written.
  write_text(state_file(), "kept");
  Launch run(display);
  ASSERT_TRUE(run.loaded);
  run.app.signal(SIGKILL);
  run.app.wait_exit();
  EXPECT_EQ(read_text(state_file()), "kept");
}

TEST(WindowState, TenUntouchedLaunchesDoNotMoveOrResizeTheWindow) {
  Display display({.window_manager = true});
  std::string first_text;
  json first_place;
  // Each launch restores from the previous launch's record. Comparing every place and file text
  // with the first launch catches drift that grows from one restore to the next.
  for (int i = 0; i < 10; ++i) {
    Launch run(display);
    ASSERT_TRUE(run.loaded) << "launch " << i;
    // The pause lets the window manager's placement settle before the window is read.
    std::this_thread::sleep_for(300ms);
    json w = run.window();
    json place = {{"x", w["x"]}, {"y", w["y"]}, {"width", w["width"]}, {"height", w["height"]}};
    run.quit();
    std::string text = read_text(state_file());
    if (i == 0) {
      first_text = text;
      first_place = place;
    }
    EXPECT_EQ(place, first_place) << "launch " << i;
    EXPECT_EQ(text, first_text) << "launch " << i;
  }
}

}  // namespace
}  // namespace kavuno::e2e
