// The main window under Xvfb: attributes, first page, close requests, exit on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

constexpr Rgb PAPER{0xFA, 0xF8, 0xF3};
constexpr Rgb CLOSE_RED{0xFF, 0x5F, 0x57};

bool is_finished_load(const json& e) {
  return e.value("event", "") == "load" && e.value("kind", "") == "finished";
}

// The first pixel of `color` in the rectangle, scanning rows from the top.
std::optional<std::pair<int, int>> find_pixel(const Screenshot& shot, Rgb color, int x0, int y0,
                                              int x1, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (shot.pixel(x, y) == color) return std::pair{x, y};
  return std::nullopt;
}

json window_state(Program& app) {
  json answer = app.request({{"cmd", "window"}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", json::object());
}

TEST(MainWindow, OpensCentredWithItsAttributesOnTheOfflinePage) {
  Display display;
  Program app(display);

  // As soon as the window exists, before the page has painted, it shows the background colour.
  ASSERT_TRUE(wait_until([&] { return display.find_window("로미네").has_value(); }, 20s));
  // The window is mapped a moment before GTK draws its first frame (the root shows black).
  constexpr Rgb ROOT_BLACK{0, 0, 0};
  Rgb early = ROOT_BLACK;
  wait_until(
      [&] {
        early = display.screenshot().pixel(1920 / 2, 1080 / 2);
        return !(early == ROOT_BLACK);
      },
      5s);
  EXPECT_EQ(early, PAPER);

  auto url = app.wait_load_finished();
  ASSERT_TRUE(url) << app.stderr_text();
  EXPECT_EQ(*url, "kavuno://localhost/index.html");

  json w = window_state(app);
  EXPECT_EQ(w["title"], "로미네");
  EXPECT_EQ(w["width"], 1280);
  EXPECT_EQ(w["height"], 820);
  EXPECT_EQ(w["x"], (1920 - 1280) / 2);
  EXPECT_EQ(w["y"], (1080 - 820) / 2);
  EXPECT_EQ(w["visible"], true);

  // Served from the Brotli asset: the offline page itself, with its marker-script values.
  EXPECT_EQ(app.eval("document.getElementById('retry') !== null"), true);
  EXPECT_EQ(app.eval("document.documentElement.getAttribute('data-kavuno-desktop')"), "mac-band");
  EXPECT_EQ(app.eval("window.__KAVUNO_START__"), web_origin() + "/dashboard");

  // With the page made transparent, what shows is the web view's own background. The page is
  // painted in a colour of its own first: that colour going shows the transparent page painted.
  constexpr Rgb OWN{0x12, 0x34, 0x56};
  auto paint = [&](const std::string& colour) {
    app.eval("document.documentElement.style.background = '" + colour +
             "'; document.body.style.background = '" + colour + "'; true");
  };
  Screenshot shot;
  auto shown = [&] {
    shot = display.screenshot();
    return shot.pixel(1920 / 2, 1080 / 2 + 200);
  };
  paint("#123456");
  ASSERT_TRUE(wait_until([&] { return shown() == OWN; })) << "the page's own colour is not drawn";
  paint("transparent");
  wait_until([&] { return !(shown() == OWN); });
  EXPECT_EQ(shot.pixel(1920 / 2, 1080 / 2 + 200), PAPER);
  shot.save_png(scratch_dir() + "window.png");
}

TEST(MainWindow, EveryPathUnderTheAssetOriginYieldsTheOfflinePage) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished());
  for (std::string url : {"kavuno://localhost/", "kavuno://localhost/no/such/page.html?q=1#top",
                          "kavuno://localhost/%ED%95%9C"}) {
    app.request({{"cmd", "navigate"}, {"url", url}});
    auto e = app.wait_event([&](const json& e) { return is_finished_load(e) && e["url"] == url; });
    ASSERT_TRUE(e) << url;
    EXPECT_EQ(app.eval("document.getElementById('retry') !== null"), true) << url;
    EXPECT_EQ(app.eval("document.querySelector('h1').textContent"), "인터넷에 연결되어 있지 않아요")
        << url;
  }
}

TEST(MainWindow, CannotBeMadeSmallerThanItsMinimum) {
  Display display({.window_manager = true});
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished());
  auto id = display.find_window("로미네");
  ASSERT_TRUE(id);
  display.run({"/usr/bin/xdotool", "windowsize", std::to_string(*id), "500", "400"});
  std::this_thread::sleep_for(500ms);
  json w = window_state(app);
  EXPECT_GE(w["width"].get<double>(), 900);
  EXPECT_GE(w["height"].get<double>(), 700);
}

TEST(MainWindow, CloseRequestsHideTheWindowAndTheProgramRunsOn) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished());

  // The window manager's close.
  app.close_window();
  ASSERT_TRUE(wait_until([&] { return window_state(app)["visible"] == false; }));
  EXPECT_TRUE(app.running());

  // Reopen with no visible window brings it back.
  EXPECT_EQ(app.request({{"cmd", "reopen"}})["ok"], false);
  ASSERT_TRUE(wait_until([&] { return window_state(app)["visible"] == true; }));

  // The shell's own close button, drawn at the inset inside the title band, once the shown
  // window has been painted again.
  int left = 0, top = 0;
  std::optional<std::pair<int, int>> red;
  wait_until([&] {
    json w = window_state(app);
    left = w["x"].get<int>(), top = w["y"].get<int>();
    red = find_pixel(display.screenshot(), CLOSE_RED, left, top, left + 60, top + 40);
    return red.has_value();
  });
  ASSERT_TRUE(red) << "no close button near " << left << "," << top;
  // The button's centre sits 12 + 6 pixels from the page's left edge and 18 from its top.
  display.click(red->first + 1, red->second + 4);
  ASSERT_TRUE(wait_until([&] { return window_state(app)["visible"] == false; }));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.wait_event([](const json& e) {
    return e.value("event", "") == "window" && e.value("name", "") == "close-requested";
  }));
}

// The window carries every size of the program's icon, so the desktop scales none up.
TEST(MainWindow, WindowIconHoldsEverySize) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished());
  auto id = display.find_window("로미네");
  ASSERT_TRUE(id);
  // xprop reads at most about 500 kB of a property unless told more.
  auto [status, out] = display.run(
      {"/usr/bin/xprop", "-len", "4000000", "-id", std::to_string(*id), "_NET_WM_ICON"});
  ASSERT_EQ(status, 0);
  std::vector<std::string> sizes;
  for (std::size_t at = out.find("Icon ("); at != std::string::npos;
       at = out.find("Icon (", at + 1))
    sizes.push_back(out.substr(at + 6, out.find(')', at) - at - 6));
  EXPECT_EQ(sizes, (std::vector<std::string>{"16 x 16", "24 x 24", "32 x 32", "48 x 48", "64 x 64",
                                             "128 x 128", "256 x 256"}));
}

TEST(MainWindow, SigtermEndsThroughTheExitEventWithStatusZero) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_load_finished());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  auto exit = app.wait_event(
      [](const json& e) { return e.value("event", "") == "run" && e.value("name", "") == "exit"; },
      2s);
  EXPECT_TRUE(exit);
}

}  // namespace
}  // namespace kavuno::e2e
