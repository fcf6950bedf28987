// The web contract in the real window: the offline page's probe and retry, the navigation policy
// with a recording xdg-open first on PATH, and the marker script with its title band.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lib/main_window.hpp"
#include "web_origin.hpp"

namespace fs = std::filesystem;
using namespace kavuno::e2e;
using kavuno::fixtures::WebOrigin;

namespace {

const std::string APP_PAGE = "kavuno://localhost/index.html";
const std::string NOTICE_TITLE = "로미네 — 연결 없음";

class Web : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir();
    // Stands in for the desktop's default application: records what it is asked to open.
    std::ofstream(dir_ / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir_ / "opened").string() + "\"\n";
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    ASSERT_TRUE(other_.start(0));
    origin_ = std::make_unique<WebOrigin>(other_.origin());
  }

  void TearDown() override {
    app_.reset();
    display_.reset();
    origin_->stop();
    other_.stop();
  }

  void start_origin(int probe_status = 200) {
    origin_->set_probe_status(probe_status);
    ASSERT_TRUE(origin_->start(static_cast<std::uint16_t>(web_origin_port())));
  }

  // With a window manager where maximise or a native move is watched.
  void launch(bool window_manager = false, std::map<std::string, std::string> env = {},
              std::string resources = {}) {
    display_ = std::make_unique<Display>(
        DisplayOptions{.window_manager = window_manager, .resources = std::move(resources)});
    const char* path = std::getenv("PATH");
    ProgramOptions options;
    options.env = std::move(env);
    options.env["PATH"] = dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
    app_ = std::make_unique<Program>(*display_, options);
  }

  std::vector<std::string> opened() const {
    std::ifstream in(dir_ / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  json js(const std::string& script) { return app_->eval(script); }

  std::string current_url() { return app_->request({{"cmd", "url"}}).value("ok", ""); }

  // Goes to a page of the web origin through the page itself, as a link would.
  void go(const std::string& path) {
    std::size_t from = app_->events().size();
    js("location.href = " + json(path).dump() + "; true");
    ASSERT_TRUE(app_->wait_loaded(web_origin() + path, from)) << path;
  }

  // Where the page's viewport starts on the screen, found by moving the real pointer.
  std::pair<int, int> viewport_origin() {
    js("window.__kavunoPointer = null; addEventListener('mousemove', e => {"
       " window.__kavunoPointer = [e.clientX, e.clientY, e.screenX, e.screenY]; }, true); true");
    json w = app_->request({{"cmd", "window"}})["ok"];
    int x = w["x"].get<int>() + w["width"].get<int>() / 2;
    int y = w["y"].get<int>() + w["height"].get<int>() / 2;
    // Never the pointer's current spot: a move to where it already is makes no event.
    json seen;
    for (int step = 1; step <= 20 && seen.is_null(); ++step) {
      display_->run(
          {"/usr/bin/xdotool", "mousemove", std::to_string(x + 7 * step), std::to_string(y)});
      std::this_thread::sleep_for(100ms);
      seen = js("window.__kavunoPointer");
    }
    EXPECT_FALSE(seen.is_null()) << "the page never saw the pointer";
    if (seen.is_null()) return {0, 0};
    return {seen[2].get<int>() - seen[0].get<int>(), seen[3].get<int>() - seen[1].get<int>()};
  }

  // A real click at the centre of the element `selector`.
  void click(const std::string& selector) {
    click_element("document.querySelector(" + json(selector).dump() + ")");
  }

  // A real click at the centre of the element the script expression `element` gives.
  void click_element(const std::string& element, int button = 1) {
    auto [ox, oy] = viewport_origin();
    json r = js("(() => { const r = (" + element +
                ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; "
                "})()");
    display_->click(ox + static_cast<int>(r[0].get<double>()),
                    oy + static_cast<int>(r[1].get<double>()), button);
  }

  // Whether the origin has answered a request for `path` (at or after the `from`th request).
  bool served(const std::string& path, std::size_t from = 0) {
    return wait_until([&] {
      auto r = origin_->requests();
      return std::find(r.begin() + std::ptrdiff_t(std::min(from, r.size())), r.end(), path) !=
             r.end();
    });
  }

  // Whether any main-frame load event comes at or after index `from` within `timeout`.
  bool any_load(std::size_t from, std::chrono::milliseconds timeout) {
    return app_
        ->wait_event([](const json& e) { return e.value("event", "") == "load"; }, timeout, from)
        .has_value();
  }

  json window() { return app_->request({{"cmd", "window"}})["ok"]; }

  // A page command called from the main frame: {"ok": answer} or {"error": rejection}.
  json call(const std::string& command) {
    js("window.__call = null; __KAVUNO_IPC__.invoke(" + json(command).dump() +
       ").then(v => { window.__call = {ok: v === undefined ? null : v}; },"
       " e => { window.__call = {error: String(e)}; }); true");
    json answer;
    wait_until([&] { return !(answer = js("window.__call")).is_null(); });
    return answer;
  }

  // Presses the main button at (x, y), moves the pointer by (dx, dy) in steps while holding it,
  // and releases it once `followed` holds or after 10 s. The page asks for the move only once it
  // has handled the press, which on a slow machine comes after the pointer's last step: the pointer
  // keeps stirring there, so that the move, once begun, sees motion.
  void drag(int x, int y, int dx, int dy, const std::function<bool()>& followed) {
    auto text = [](int v) { return std::to_string(v); };
    display_->run({"/usr/bin/xdotool", "mousemove", "--sync", text(x), text(y), "mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
      display_->run(
          {"/usr/bin/xdotool", "mousemove", text(x + dx * step / 10), text(y + dy * step / 10)});
      std::this_thread::sleep_for(30ms);
    }
    for (int i = 0; i < 100 && !followed(); ++i) {
      display_->run({"/usr/bin/xdotool", "mousemove", text(x + dx + i % 2), text(y + dy)});
      std::this_thread::sleep_for(100ms);
    }
    display_->run({"/usr/bin/xdotool", "mouseup", "1"});
    // The window manager holds the pointer until it has handled the release and ended the move;
    // presses before that are its own. The page seeing the pointer move again says it is over.
    js("window.__pointerBack = false, addEventListener('mousemove', () => { "
       "window.__pointerBack = true; }, {once: true}), true");
    int i = 0;
    EXPECT_TRUE(wait_until([&] {
      display_->run({"/usr/bin/xdotool", "mousemove", text(x + dx + ++i % 2), text(y + dy)});
      return js("window.__pointerBack") == true;
    })) << "the pointer never came back to the page";
  }

  bool near(const json& w, int x, int y) {
    return std::abs(w["x"].get<int>() - x) <= 2 && std::abs(w["y"].get<int>() - y) <= 2;
  }

  bool window_at(int x, int y) {
    return wait_until([&] { return near(window(), x, y); });
  }

  // Dragging at height `y` of the page moves the window; a double click there maximises it and
  // a second one restores it.
  void expect_drag_and_toggle(int y) {
    auto [ox, oy] = viewport_origin();
    json before = window();
    const int to_x = before["x"].get<int>() + 150, to_y = before["y"].get<int>() + 100;
    drag(ox + 600, oy + y, 150, 100, [&] { return near(window(), to_x, to_y); });
    EXPECT_TRUE(window_at(to_x, to_y)) << "from " << before.dump() << " to " << window().dump();

    std::tie(ox, oy) = viewport_origin();
    display_->double_click(ox + 600, oy + y);
    EXPECT_TRUE(wait_until([&] { return window()["maximized"] == true; })) << window().dump();
    // Another spot: WebKit would count these presses on from the last two at the same place.
    std::tie(ox, oy) = viewport_origin();
    display_->double_click(ox + 700, oy + y);
    EXPECT_TRUE(wait_until([&] { return window()["maximized"] == false; })) << window().dump();
  }

  fs::path dir_;
  WebOrigin other_;
  std::unique_ptr<WebOrigin> origin_;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Program> app_;
};

// What the marker script left on the page, in one look.
const char* const CONTRACT = R"((() => {
  const band = document.querySelector('kavuno-titlebar');
  const root = band && band.shadowRoot;
  const bar = root && root.querySelector('.bar');
  const title = root && root.querySelector('.title');
  return {
    mode: document.documentElement.getAttribute('data-kavuno-desktop'),
    start: window.__KAVUNO_START__ === undefined ? null : window.__KAVUNO_START__,
    bands: document.querySelectorAll('kavuno-titlebar').length,
    last: !!band && document.body.lastElementChild === band,
    open: !!root,
    bar: !!bar && bar.getAttribute('role'),
    drag: !!title && title.getAttribute('data-kavuno-drag-region'),
    text: !!title && title.textContent,
    buttons: root ? root.querySelectorAll('button').length : -1,
    height: band ? band.getBoundingClientRect().height : -1,
  };
})())";

json band_contract(const std::string& mode, const json& start) {
  return {{"mode", mode},          {"start", start}, {"bands", 1}, {"last", true}, {"open", true},
          {"bar", "presentation"}, {"drag", ""},     {"text", ""}, {"buttons", 0}, {"height", 32}};
}

TEST_F(Web, ReachableOriginGoesStraightToTheStartPage) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();

  EXPECT_FALSE(app_->wait_title(NOTICE_TITLE, 0, 0ms)) << "the notice was shown";
  // location.replace left no entry of the offline page behind.
  EXPECT_EQ(js("history.length"), 1);
  // The probe came first.
  auto requests = origin_->requests();
  auto dashboard = std::find(requests.begin(), requests.end(), "/dashboard");
  ASSERT_NE(dashboard, requests.end());
  EXPECT_NE(std::find(requests.begin(), dashboard, "/favicon.ico"), dashboard);

  EXPECT_EQ(js(CONTRACT), band_contract("mac-band", nullptr));
  EXPECT_TRUE(opened().empty());
}

TEST_F(Web, UnreachableOriginShowsTheNoticeAndARealClickRetries) {
  launch();
  ASSERT_TRUE(app_->wait_loaded(APP_PAGE)) << app_->stderr_text();
  ASSERT_TRUE(app_->wait_title(NOTICE_TITLE, 0, 8500ms)) << "no notice within 8 s";
  EXPECT_EQ(
      js("[document.getElementById('offline').hidden, document.getElementById('retry').textContent,"
         " document.getElementById('retry').disabled]"),
      json::array({false, "다시 시도", false}));
  // The offline page carries the contract too, and the start marker.
  EXPECT_EQ(js(CONTRACT), band_contract("mac-band", web_origin() + "/dashboard"));
  // The notice as the screen shows it, once its mark is drawn.
  constexpr Rgb MARK{0x29, 0x2B, 0x2A};
  json w = window();
  const int left = w["x"].get<int>(), top = w["y"].get<int>();
  const int right = left + w["width"].get<int>(), bottom = top + w["height"].get<int>();
  Screenshot shot;
  EXPECT_TRUE(wait_until([&] {
    shot = display_->screenshot();
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x)
        if (shot.pixel(x, y) == MARK) return true;
    return false;
  })) << "the notice's mark is not drawn";
  shot.save_png((dir_ / "offline.png").string());

  start_origin();
  std::size_t from = app_->events().size();
  click("#retry");
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard", from));
  EXPECT_EQ(js("history.length"), 1);
}

TEST_F(Web, OnlineEventRetriesWithoutAClick) {
  launch();
  ASSERT_TRUE(app_->wait_title(NOTICE_TITLE, 0, 20s)) << app_->stderr_text();
  start_origin();
  std::size_t from = app_->events().size();
  js("window.dispatchEvent(new Event('online')); true");
  EXPECT_TRUE(app_->wait_loaded(web_origin() + "/dashboard", from));
}

TEST_F(Web, SilentOriginGivesUpAfterTheProbeTimeout) {
  // Accepts connections (the kernel does) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(web_origin_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  launch();
  ASSERT_TRUE(app_->wait_loaded(APP_PAGE)) << app_->stderr_text();
  auto loaded = std::chrono::steady_clock::now();
  EXPECT_EQ(js("document.getElementById('retry').textContent"), "연결하는 중\u2026");
  ASSERT_TRUE(app_->wait_title(NOTICE_TITLE, 0, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - loaded, 7s);
  ::close(fd);
}

TEST_F(Web, ErrorStatusesOfTheProbeCountAsReachable) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    start_origin(status);
    launch();
    EXPECT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
    EXPECT_FALSE(app_->wait_title(NOTICE_TITLE, 0, 0ms));
    app_.reset();
    display_.reset();
    origin_->stop();
  }
}

TEST_F(Web, FragmentNamesThePageToReturnToOnlyOnTheWebOrigin) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard"));
  const std::pair<std::string, std::string> cases[] = {
      {web_origin() + "/login?next=1#part", web_origin() + "/login?next=1#part"},
      {other_.origin() + "/dashboard", web_origin() + "/dashboard"},
      {"not a url", web_origin() + "/dashboard"},
  };
  for (const auto& [fragment, landed] : cases) {
    SCOPED_TRACE(fragment);
    std::size_t from = app_->events().size();
    json r = app_->request({{"cmd", "navigate"}, {"url", APP_PAGE + "#" + fragment}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_TRUE(app_->wait_loaded(landed, from));
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(Web, LinksOutsideTheAppGoToTheDefaultApplication) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/links");

  std::vector<std::string> want;
  struct Step {
    const char* link;
    std::string opens;  // empty: nothing is opened
  };
  const Step steps[] = {
      {"#settings", web_origin() + "/settings"},
      {"#other", other_.origin() + "/elsewhere"},
      {"#mail", "mailto:help@kavuno.example?subject=Hi"},
      {"#tel", ""},
      {"#data", ""},
      // A link to a new window becomes a new-window request, handed on like window.open.
      {"#blank", other_.origin() + "/blank-target"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.link);
    click(step.link);
    if (!step.opens.empty()) {
      want.push_back(step.opens);
      EXPECT_TRUE(wait_until([&] { return opened().size() >= want.size(); }));
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(opened(), want);
    EXPECT_EQ(current_url(), web_origin() + "/dashboard/links");
  }

  // window.open of an app path still goes to the default browser, not a window of the program.
  go("/dashboard/popup");
  click("#open");
  want.push_back(web_origin() + "/dashboard");
  EXPECT_TRUE(wait_until([&] { return opened().size() >= want.size(); }));
  EXPECT_EQ(opened(), want);
  EXPECT_EQ(current_url(), web_origin() + "/dashboard/popup");

  // A link on an app path stays in the window.
  go("/dashboard/links");
  std::size_t from = app_->events().size();
  click("#login");
  EXPECT_TRUE(app_->wait_loaded(web_origin() + "/login", from));
  EXPECT_EQ(opened(), want);
  EXPECT_TRUE(other_.requests().empty()) << "another origin was loaded in the window";
}

// Without a desktop of its own, xdg-open runs the browser in the foreground for its whole life.
TEST_F(Web, ALauncherThatKeepsRunningHoldsUpNothing) {
  std::ofstream(dir_ / "xdg-open", std::ios::app) << "exec sleep 600\n";
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  js("location.href = " + json(other_.origin() + "/elsewhere").dump() + "; true");
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{other_.origin() + "/elsewhere"});

  // The window goes on answering and navigating while the launcher runs.
  EXPECT_EQ(js("6 * 7"), 42);
  go("/login");
  // And SIGTERM ends the program through its exit event.
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0);
}

TEST_F(Web, CrossOriginFrameStaysEmptyAndOpensOutside) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/frame");
  EXPECT_TRUE(wait_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{other_.origin() + "/embed"});
  EXPECT_TRUE(other_.requests().empty());
  // The frame keeps its initial empty document, which this page may read.
  EXPECT_EQ(js("(() => { const d = document.getElementById('frame').contentDocument;"
               " return d ? [d.location.href, d.body ? d.body.childNodes.length : 0] : null; })()"),
            json::array({"about:blank", 0}));
}

TEST_F(Web, FramesGetNoneOfTheContract) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/inner-frame");
  const char* frame = "document.getElementById('frame').contentDocument";
  ASSERT_TRUE(wait_until([&] {
    return js(std::string("(() => { const d = ") + frame +
              "; return !!d && d.location.pathname === '/login' && d.readyState === 'complete'; "
              "})()") == true;
  }));
  EXPECT_EQ(js(std::string("(() => { const d = ") + frame +
               "; return [d.documentElement.hasAttribute('data-kavuno-desktop'),"
               " d.querySelectorAll('kavuno-titlebar').length,"
               " d.defaultView.__KAVUNO_START__ === undefined]; })()"),
            json::array({false, 0, true}));
  EXPECT_EQ(js(CONTRACT), band_contract("mac-band", nullptr));
}

TEST_F(Web, BandComesBackWhenThePageRemovesItAndStaysWhereItIsMoved) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/remove-band");
  ASSERT_EQ(js("band().dataset.probe = 'same'; removeBand()"), true);
  // The observer runs after the removing batch; the same element is appended again.
  EXPECT_TRUE(wait_until(
      [&] {
        return js("!!band() && band().isConnected && document.body.lastElementChild === band() &&"
                  " band().dataset.probe === 'same'") == true;
      },
      2s));
  EXPECT_EQ(js("moveBand()"), "holder");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(js("[document.querySelectorAll('kavuno-titlebar').length, band().parentNode.id]"),
            json::array({1, "holder"}));
}

TEST_F(Web, BandIsDrawnWithItsColoursAndTheWindowButtonsAtTheInset) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  auto [ox, oy] = viewport_origin();
  constexpr Rgb BAND{0xF3, 0xF0, 0xE9};
  constexpr Rgb LINE{0xE8, 0xE3, 0xD8};
  constexpr Rgb PAGE{0xFF, 0xFF, 0xFF};
  // Move the pointer off the band, then let it paint (the first paint takes long with a cold
  // shader cache): the page's own white shows below the band.
  display_->run(
      {"/usr/bin/xdotool", "mousemove", std::to_string(ox + 600), std::to_string(oy + 400)});
  Screenshot shot;
  wait_until([&] {
    shot = display_->screenshot();
    return shot.pixel(ox + 640, oy + 33) == PAGE;
  });
  shot.save_png((dir_ / "band.png").string());

  for (int x : {200, 640, 1200}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(shot.pixel(ox + x, oy + 2), BAND);
    EXPECT_EQ(shot.pixel(ox + x, oy + 20), BAND);
    EXPECT_EQ(shot.pixel(ox + x, oy + 31), LINE);
    EXPECT_EQ(shot.pixel(ox + x, oy + 33), PAGE);
  }
  // The window buttons sit inside the band, near its left end.
  int drawn = 0;
  for (int y = oy; y < oy + 31; ++y)
    for (int x = ox; x < ox + 100; ++x) drawn += shot.pixel(x, y) != BAND;
  EXPECT_GT(drawn, 50) << "no window buttons drawn in the band";
  // Row 0 is left out: the window's frame edge may shade it.
  int elsewhere = 0;
  for (int y = oy + 1; y < oy + 31; ++y)
    for (int x = ox + 120; x < ox + 1200; ++x) elsewhere += shot.pixel(x, y) != BAND;
  EXPECT_EQ(elsewhere, 0);
}

// The web view zooms pages by the desktop's text scale; the window buttons follow the band as
// the page draws it: at the inset, their size scaled, in the middle of the band's height.
TEST_F(Web, WindowButtonsFollowThePageZoom) {
  start_origin();
  constexpr Rgb BAND{0xF3, 0xF0, 0xE9};
  constexpr Rgb LINE{0xE8, 0xE3, 0xD8};
  for (auto [dpi, zoom] : {std::pair{96, 1.0}, std::pair{144, 1.5}}) {
    SCOPED_TRACE(dpi);
    launch(false, {}, "Xft.dpi:\t" + std::to_string(dpi) + "\n");
    ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
    EXPECT_EQ(js("innerWidth"), static_cast<int>(1280 / zoom));
    // The page's pointer coordinates are zoomed too: the band is found on the screen instead.
    json w = window();
    int cx = w["x"].get<int>() + 640;
    display_->run({"/usr/bin/xdotool", "mousemove", std::to_string(cx),
                   std::to_string(w["y"].get<int>() + 400)});
    // The band's top, its left end and its height above its line, measured once the page has
    // painted it: the window buttons show before the page's first paint.
    Screenshot shot;
    int oy = 0, ox = 0, height = 0;
    wait_until([&] {
      shot = display_->screenshot();
      oy = w["y"].get<int>();
      while (oy < w["y"].get<int>() + 40 && !(shot.pixel(cx, oy) == BAND)) ++oy;
      ox = w["x"].get<int>();
      while (ox < cx && !(shot.pixel(ox, oy) == BAND)) ++ox;
      height = 0;
      while (shot.pixel(cx, oy + height) == BAND) ++height;
      return height > 0 && shot.pixel(cx, oy + height) == LINE;
    });
    shot.save_png((dir_ / ("band-" + std::to_string(dpi) + ".png")).string());
    ASSERT_EQ(shot.pixel(cx, oy + height), LINE);
    ++height;
    EXPECT_EQ(height, static_cast<int>(32 * zoom));

    int top = height, bottom = -1, left = 1000;
    for (int y = 0; y < height - 1; ++y)
      for (int x = 0; x < static_cast<int>(120 * zoom); ++x)
        if (!(shot.pixel(ox + x, oy + y) == BAND)) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
          left = std::min(left, x);
        }
    ASSERT_GE(bottom, top) << "no window buttons drawn in the band";
    EXPECT_NEAR((top + bottom) / 2.0, (height - 1) / 2.0, 1.0) << top << ".." << bottom;
    EXPECT_NEAR(bottom - top + 1, 12 * zoom, 1.0);
    EXPECT_NEAR(left, 12 * zoom, 1.0);
    app_.reset();
    display_.reset();
  }
}

// The page's real location cannot be another origin here (the policy never lets one in), so the
// program's own filled script runs in a fresh frame with `location` standing for each kind of page.
TEST_F(Web, MarkerScriptActsOnlyOnTheAppPageAndTheWebOrigin) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  auto web = kavuno::base::parse_url(web_origin());
  ASSERT_TRUE(web);
  const std::string script = kavuno_desktop_lib::marker_script(*web, false);

  struct Case {
    std::string location;
    json seen;  // [root attribute, start marker, bands in the body]
  };
  const Case cases[] = {
      {other_.origin() + "/dashboard", json::array({nullptr, nullptr, 0})},
      {"https://127.0.0.1:" + std::to_string(web_origin_port()) + "/dashboard",
       json::array({nullptr, nullptr, 0})},
      {"kavuno://elsewhere/index.html", json::array({nullptr, nullptr, 0})},
      {web_origin() + "/settings", json::array({"mac-band", nullptr, 1})},
      {"kavuno://localhost/index.html#x",
       json::array({"mac-band", web_origin() + "/dashboard", 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    json seen =
        js("(() => { const f = document.createElement('iframe'); document.body.appendChild(f);"
           " const w = f.contentWindow;"
           " w.eval('(function (location) {' + " +
           json(script).dump() +
           " + '})(new URL(' +"
           " JSON.stringify(" +
           json(c.location).dump() +
           ") + '))');"
           " const d = w.document;"
           " const r = [d.documentElement.getAttribute('data-kavuno-desktop'),"
           " w.__KAVUNO_START__ === undefined ? null : w.__KAVUNO_START__,"
           " d.body.querySelectorAll('kavuno-titlebar').length];"
           " f.remove(); return r; })()");
    EXPECT_EQ(seen, c.seen);
  }
}

// The windows-overlay band, which this build never selects, drawn by the program's own script in
// the main frame over the mac band. Minimise, close and is_maximized are refused and ignored; the
// maximise button still toggles through internal_toggle_maximize.
TEST_F(Web, OverlayBandButtonsAreRefusedButMaximiseToggles) {
  start_origin();
  launch(true);
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  auto web = kavuno::base::parse_url(web_origin());
  ASSERT_TRUE(web);
  const std::string script = kavuno_desktop_lib::marker_script(*web, true);
  js("window.__errors = 0; addEventListener('unhandledrejection', () => window.__errors++);"
     " eval(" +
     json("(function () {" + script + "\n})()").dump() + "); true");
  ASSERT_TRUE(
      wait_until([&] { return js("document.querySelectorAll('kavuno-titlebar').length") == 2; }));
  js("window.__band = document.querySelectorAll('kavuno-titlebar')[1].shadowRoot; true");
  const char* const BUTTONS =
      "[...__band.querySelectorAll('.bar > *')].map(e => [e.tagName, e.className,"
      " e.getAttribute('aria-label'), e.title, e.tabIndex, e.innerHTML])";
  const json want = json::array({
      json::array({"DIV", "title", nullptr, "", -1, "로미네"}),
      json::array({"BUTTON", "min", "최소화", "최소화", -1,
                   R"(<svg viewBox="0 0 10 10"><path d="M0 5.5h10"></path></svg>)"}),
      json::array(
          {"BUTTON", "max", "최대화", "최대화", -1,
           R"(<svg viewBox="0 0 10 10"><rect x=".5" y=".5" width="9" height="9"></rect></svg>)"}),
      json::array({"BUTTON", "close", "닫기", "닫기", -1,
                   R"(<svg viewBox="0 0 10 10"><path d="M.5.5l9 9M9.5.5l-9 9"></path></svg>)"}),
  });
  EXPECT_EQ(js(BUTTONS), want);
  EXPECT_EQ(js("document.documentElement.getAttribute('data-kavuno-desktop')"), "windows-overlay");

  for (std::string command : {"minimize", "close", "is_maximized"}) {
    std::string name = "plugin:window|" + command;
    EXPECT_EQ(call(name), json({{"error", "Command " + name + " not allowed by ACL"}}));
  }

  // Real clicks: minimise and close do nothing.
  for (const char* button : {".min", ".close"}) {
    SCOPED_TRACE(button);
    click_element(std::string("__band.querySelector('") + button + "')");
    std::this_thread::sleep_for(700ms);
    json w = window();
    EXPECT_EQ(w["visible"], true);
    EXPECT_EQ(w["minimized"], false);
  }
  EXPECT_TRUE(app_->running());

  // Maximise toggles, while the button keeps its label: is_maximized is refused.
  for (bool maximized : {true, false}) {
    click_element("__band.querySelector('.max')");
    EXPECT_TRUE(wait_until([&] { return window()["maximized"] == maximized; })) << maximized;
    std::this_thread::sleep_for(300ms);  // past the resize debounce
    EXPECT_EQ(js(BUTTONS), want);
  }
  EXPECT_EQ(js("window.__errors"), 0);

  // The bar dims while the window is not focused.
  EXPECT_EQ(js("dispatchEvent(new Event('blur'));"
               " const dim = __band.querySelector('.bar').classList.contains('inactive');"
               " dispatchEvent(new Event('focus'));"
               " [dim, __band.querySelector('.bar').classList.contains('inactive')]"),
            json::array({true, false}));
}

TEST_F(Web, DraggingTheBandMovesTheWindowAndADoubleClickToggleMaximise) {
  start_origin();
  launch(true);
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  expect_drag_and_toggle(16);

  // Asked once the button is up, start_dragging succeeds and does nothing: the window does not
  // follow the pointer afterwards.
  json before = window();
  EXPECT_EQ(call("plugin:window|start_dragging"), json({{"ok", nullptr}}));
  auto [ox, oy] = viewport_origin();
  display_->run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(ox + 300),
                 std::to_string(oy + 300)});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window(), before);
}

TEST_F(Web, OfflinePageDragStripMovesTheWindowAndToggleMaximise) {
  launch(true);
  ASSERT_TRUE(app_->wait_loaded(APP_PAGE)) << app_->stderr_text();
  // Below the band, inside the 52-pixel strip.
  ASSERT_EQ(js("document.elementFromPoint(600, 42).className"), "drag");
  expect_drag_and_toggle(42);
}

// A sandboxed frame at an app path has an opaque origin and runs scripts: it finds no bridge and
// no handler, may not touch the main frame, and its posted messages are not read as calls.
TEST_F(Web, SubFrameCallsNeverReachTheWindowCommands) {
  start_origin();
  launch(true);
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/sandboxed-frame");
  json tries;
  ASSERT_TRUE(wait_until([&] { return !(tries = js("window.__frame")).is_null(); }));
  EXPECT_EQ(tries, json({{"handler", false},
                         {"bridge", "undefined"},
                         {"parent", "SecurityError"},
                         {"event", "SecurityError"},
                         {"direct", "no handler"}}));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(window()["maximized"], false);
  // The main frame's own call works on the same page.
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return window()["maximized"] == true; }));
}

TEST_F(Web, WindowOpenFromATimerReachesTheDefaultApplication) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/timer-popup");
  EXPECT_TRUE(wait_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{web_origin() + "/dashboard/from-timer"});
  EXPECT_EQ(current_url(), web_origin() + "/dashboard/timer-popup");
}

// With the origin gone, a link or a reload that cannot load leaves the page as it was: its band,
// its title and its URL; the engine's own error page never replaces it.
TEST_F(Web, FailedLoadsLeaveThePageAsItWas) {
  start_origin();
  launch();
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/links");
  ASSERT_TRUE(app_->wait_title("Links"));
  origin_->stop();

  std::size_t from = app_->events().size();
  click("#login");
  EXPECT_FALSE(any_load(from, 3s)) << json(app_->events()).dump();
  EXPECT_EQ(current_url(), web_origin() + "/dashboard/links");
  EXPECT_EQ(js("document.title"), "Links");
  EXPECT_EQ(js("!!document.getElementById('login')"), true);
  EXPECT_EQ(js(CONTRACT), band_contract("mac-band", nullptr));

  // A load that the page starts itself fails the same way.
  js("location.assign('/login'); true");
  EXPECT_FALSE(any_load(from, 3s));
  EXPECT_EQ(current_url(), web_origin() + "/dashboard/links");
  EXPECT_EQ(js("document.title"), "Links");

  // Back online, the same link goes on as ever.
  start_origin();
  from = app_->events().size();
  click("#login");
  EXPECT_TRUE(app_->wait_loaded(web_origin() + "/login", from));
  EXPECT_TRUE(opened().empty());
}

// An answer the web view would save as a file is refused, whatever way it comes: the page stays
// and nothing is written under the home folder.
TEST_F(Web, DownloadsAreRefusedAndNothingIsSaved) {
  fs::path home = dir_ / "home";
  fs::create_directories(home);
  start_origin();
  launch(false, {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (dir_ / "data").string()},
                 {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/files");
  ASSERT_TRUE(app_->wait_title("Files"));
  // The page notes each click it gets, so that a link the web view refuses before it asks the
  // server was still clicked.
  js("window.__clicked = []; document.querySelectorAll('a').forEach(a => a.addEventListener("
     "'click', () => window.__clicked.push('#' + a.id))); true");

  // `asked`: only the server's answer makes it a file, so the server is asked first. A link with
  // the download attribute is a download from the start, and its refusal may come before the
  // request goes out.
  const struct {
    const char* link;
    const char* path;
    bool asked;
  } links[] = {
      {"#attachment", "/dashboard/files/report.txt", true},
      {"#binary", "/dashboard/files/data.bin", true},
      {"#download", "/dashboard/login-copy", false},
  };
  for (const auto& [link, path, asked] : links) {
    SCOPED_TRACE(link);
    std::size_t requests = origin_->requests().size();
    std::size_t from = app_->events().size();
    click(link);
    EXPECT_TRUE(wait_until(
        [&] { return js("window.__clicked.includes('" + std::string(link) + "')") == true; }));
    if (asked) {
      EXPECT_TRUE(served(path, requests));
    }
    EXPECT_FALSE(any_load(from, 1500ms));
    EXPECT_EQ(current_url(), web_origin() + "/dashboard/files");
    EXPECT_EQ(js("document.title"), "Files");
  }
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(home))
    written.push_back(entry.path().string());
  EXPECT_EQ(written, std::vector<std::string>{});
  EXPECT_TRUE(opened().empty());
}

// The context menu, opened with a real right-click, keeps copying and editing and offers nothing
// that navigates, downloads or opens a window; where nothing is left, no menu shows.
TEST_F(Web, ContextMenuOffersNoNavigationOrDownloads) {
  start_origin();
  launch(true);
  ASSERT_TRUE(app_->wait_loaded(web_origin() + "/dashboard")) << app_->stderr_text();
  go("/dashboard/files");
  const std::set<std::string> refused = {"open-link",
                                         "open-link-in-new-window",
                                         "download-link",
                                         "download-image",
                                         "open-image-in-new-window",
                                         "open-frame-in-new-window",
                                         "back",
                                         "forward",
                                         "stop",
                                         "reload",
                                         "inspect-element",
                                         "open-video-in-new-window",
                                         "download-video",
                                         "open-audio-in-new-window",
                                         "download-audio"};
  struct Case {
    std::string element;
    std::vector<std::string> needed;
  };
  const Case cases[] = {
      {"document.getElementById('attachment')", {"copy-link"}},
      {"document.getElementById('image')", {"copy-image", "copy-image-url"}},
      {"document.getElementById('field')", {"cut", "copy", "paste", "select-all"}},
      {"document.getElementById('heading')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    if (c.element.find("field") != std::string::npos)
      js("document.getElementById('field').select(); true");
    std::size_t from = app_->events().size();
    click_element(c.element, 3);
    auto menu = app_->wait_event(
        [](const json& e) { return e.value("event", "") == "context-menu"; }, 10s, from);
    ASSERT_TRUE(menu) << "no context menu";
    auto items = (*menu)["items"].get<std::vector<std::string>>();
    for (const auto& item : items) EXPECT_EQ(refused.count(item), 0u) << item;
    for (const auto& item : c.needed)
      EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << item;
    if (c.needed.empty()) {
      EXPECT_EQ(items, std::vector<std::string>{});
    }
    if (!items.empty()) {
      EXPECT_NE(items.front(), "separator");
      EXPECT_NE(items.back(), "separator");
    }
    display_->key("Escape");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(current_url(), web_origin() + "/dashboard/files");
}

}  // namespace
