// The application menu in the real window (openbox gives it the keyboard focus): the menu bar
// as GTK shows it, its hidden bar and real keys, reload through the offline page, Quit, Close
// Window and About, and keys that the page keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "web_origin.hpp"

using namespace kavuno::e2e;
using kavuno::fixtures::WebOrigin;

namespace {

const std::string APP_PAGE = "kavuno://localhost/index.html";
const std::string NOTICE_TITLE = "로미네 — 연결 없음";

class Menu : public ::testing::Test {
 protected:
  void TearDown() override {
    app_.reset();
    display_.reset();
    origin_.stop();
  }

  // Starts the program and waits until its first page has loaded and the window has the focus.
  void launch(bool with_origin) {
    if (with_origin) {
      ASSERT_TRUE(origin_.start(static_cast<std::uint16_t>(web_origin_port())));
    }
    display_ = std::make_unique<Display>(DisplayOptions{.window_manager = true});
    app_ = std::make_unique<Program>(*display_);
    std::string first = with_origin ? web_origin() + "/dashboard" : APP_PAGE;
    ASSERT_TRUE(app_->wait_loaded(first)) << app_->stderr_text() << json(app_->events()).dump();
    ASSERT_TRUE(app_->wait_event([](const json& e) {
      return e.value("event", "") == "window" && e.value("name", "") == "focused" &&
             e.value("focused", false);
    })) << "the window never had the focus";
  }

  std::size_t count_from(std::size_t from, const std::function<bool(const json&)>& match) {
    auto events = app_->events();
    return std::size_t(std::count_if(events.begin() + std::ptrdiff_t(from), events.end(), match));
  }

  std::size_t menu_events(std::size_t from) {
    return count_from(from, [](const json& e) {
      return e.value("event", "") == "run" && e.value("name", "") == "menu";
    });
  }

  std::size_t loads_started(std::size_t from) {
    return count_from(from, [](const json& e) {
      return e.value("event", "") == "load" && e.value("kind", "") == "started";
    });
  }

  json menu_bar() {
    json answer = app_->request({{"cmd", "menu"}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json::object());
  }

  bool bar_visible() { return menu_bar().value("visible", false); }

  std::string current_url() { return app_->request({{"cmd", "url"}}).value("ok", ""); }

  WebOrigin origin_;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Program> app_;
};

// "-" is a separator, "~" marks an insensitive item, "|" comes before the shortcut.
const std::vector<std::pair<std::string, std::vector<std::string>>> TABLE = {
    {"로미네",
     {"로미네에 관하여|", "-", "~서비스|", "-", "로미네 가리기|Ctrl+H", "~기타 가리기|Ctrl+Alt+H",
      "모두 보기|", "-", "로미네 종료|Ctrl+Q"}},
    {"편집",
     {"실행 취소|Ctrl+Z", "실행 복귀|Shift+Ctrl+Z", "-", "오려두기|Ctrl+X", "복사하기|Ctrl+C",
      "붙여넣기|Ctrl+V", "전체 선택|Ctrl+A"}},
    {"보기", {"새로 고침|Ctrl+R", "-", "전체 화면 시작|F11"}},
    {"윈도우", {"최소화|Ctrl+M", "확대/축소|", "-", "윈도우 닫기|Ctrl+W"}},
};

std::string row(const json& item) {
  if (item["separator"].get<bool>()) return "-";
  return (item["sensitive"].get<bool>() ? "" : "~") + item["label"].get<std::string>() + "|" +
         item["shortcut"].get<std::string>();
}

TEST_F(Menu, StandsAsTabledAndShowsOnlyWhenAskedFor) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  json bar = menu_bar();
  EXPECT_EQ(bar["visible"], false);
  ASSERT_EQ(bar["menus"].size(), TABLE.size());
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    const json& menu = bar["menus"][i];
    EXPECT_EQ(menu["label"], TABLE[i].first);
    std::vector<std::string> rows;
    for (const json& item : menu["items"]) rows.push_back(row(item));
    EXPECT_EQ(rows, TABLE[i].second) << TABLE[i].first;
  }

  // Alt pressed and released alone shows the bar with its first menu open; Escape hides it.
  display_->key("alt");
  EXPECT_TRUE(wait_until([&] { return bar_visible(); })) << "Alt";
  display_->key("Escape");
  EXPECT_TRUE(wait_until([&] { return !bar_visible(); })) << "Escape";
  // Alt with another key is no tap.
  display_->key("alt+x");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(bar_visible()) << "Alt+X";
  // F10 shows it too.
  display_->key("F10");
  EXPECT_TRUE(wait_until([&] { return bar_visible(); })) << "F10";
  display_->key("Escape");
  EXPECT_TRUE(wait_until([&] { return !bar_visible(); })) << "Escape after F10";
}

// The web view hands back a key the page left only once the page has answered, so a slow page
// lets later keys come between: Alt is handed back after X has been pressed, and released before
// X is handed back. Alt was not alone.
TEST_F(Menu, AltWithAKeyIsNoTapWhenThePageAnswersLate) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  app_->eval(
      "window.__keys = 0; addEventListener('keydown', e => { window.__keys++;"
      " const end = Date.now() + 300; while (Date.now() < end) {} }); true");
  display_->run({"/usr/bin/xdotool", "keydown", "alt", "keydown", "x"});
  std::this_thread::sleep_for(450ms);
  display_->run({"/usr/bin/xdotool", "keyup", "alt", "keyup", "x"});
  ASSERT_TRUE(wait_until([&] { return app_->eval("window.__keys") == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(bar_visible());
}

TEST_F(Menu, ReloadOnTheOfflinePageStartsItsFirstAttemptAgain) {
  ASSERT_NO_FATAL_FAILURE(launch(true));
  // The web origin goes away: reload leaves the page for the offline page, which says so.
  origin_.stop();
  const std::string page = APP_PAGE + "#" + web_origin() + "/dashboard";
  std::size_t from = app_->events().size();
  display_->key("ctrl+r");
  ASSERT_TRUE(app_->wait_loaded(page, from));
  ASSERT_TRUE(app_->wait_title(NOTICE_TITLE, from));

  // Ctrl+R, then the item chosen in the menu: F10 opens the first menu, Right twice the third.
  for (const auto& keys : {std::vector<std::string>{"ctrl+r"},
                           std::vector<std::string>{"F10", "Right", "Right", "Return"}}) {
    app_->eval("window.__before = true; true");
    from = app_->events().size();
    for (const auto& key : keys) display_->key(key);
    ASSERT_TRUE(app_->wait_loaded(page, from)) << keys.back();
    // The same page from its start, its fragment kept: the first probe fails again.
    EXPECT_TRUE(app_->wait_title("로미네", from)) << keys.back();
    EXPECT_TRUE(app_->wait_title(NOTICE_TITLE, from)) << keys.back();
    EXPECT_EQ(app_->eval("window.__before === undefined"), true);
    EXPECT_EQ(current_url(), page);
    EXPECT_EQ(menu_events(from), 1u) << keys.back();
    EXPECT_EQ(loads_started(from), 1u) << keys.back();
    EXPECT_FALSE(bar_visible());
  }
}

TEST_F(Menu, ReloadOnAWebPageGoesThroughTheOfflinePageAndBack) {
  ASSERT_NO_FATAL_FAILURE(launch(true));
  const std::string page = web_origin() + "/dashboard?x=1#frag";
  std::size_t from = app_->events().size();
  app_->eval("location.href = '/dashboard?x=1#frag'; true");
  ASSERT_TRUE(app_->wait_loaded(page, from));
  std::size_t requests = origin_.requests().size();

  from = app_->events().size();
  display_->key("ctrl+r");
  // The whole URL, its own "#" included, is the offline page's fragment.
  ASSERT_TRUE(app_->wait_loaded(APP_PAGE + "#" + page, from));
  ASSERT_TRUE(app_->wait_loaded(page, from));
  EXPECT_EQ(current_url(), page);
  EXPECT_EQ(menu_events(from), 1u);
  auto all = origin_.requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + std::ptrdiff_t(requests), all.end()),
            (std::vector<std::string>{"/favicon.ico", "/dashboard"}));
}

TEST_F(Menu, CtrlQEndsThroughTheExitEvent) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  display_->key("ctrl+q");
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_EQ(count_from(0, [](const json& e) { return e.value("name", "") == "exit"; }), 1u);
}

TEST_F(Menu, CtrlWHidesTheWindowAndTheProgramRuns) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  display_->key("ctrl+w");
  ASSERT_TRUE(
      app_->wait_event([](const json& e) { return e.value("name", "") == "close-requested"; }, 5s));
  EXPECT_TRUE(wait_until([&] {
    return app_->request({{"cmd", "window"}})["ok"].value("visible", true) == false;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app_->running());
  app_->request({{"cmd", "exit"}});
  EXPECT_EQ(app_->wait_exit(), 0);
}

// This desktop cannot hide an application: Hide minimises its window, which stays in the task
// list (so the user can bring it back there), and Show All brings back what Hide minimised. Hide
// is no close request, and the window keeps its place for the window-state store.
TEST_F(Menu, HideMinimisesTheWindowAndShowAllBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  auto id = display_->find_window("로미네");
  ASSERT_TRUE(id);
  json before = app_->request({{"cmd", "window"}})["ok"];
  auto window = [&] { return app_->request({{"cmd", "window"}})["ok"]; };
  // The window manager's list of managed windows, which task lists and Alt+Tab show.
  auto listed = [&] {
    auto [status, out] = display_->run({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST"});
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", *id);
    return status == 0 && out.find(hex) != std::string::npos;
  };
  auto minimised_and_listed = [&] {
    json w = window();
    return w["minimized"] == true && w["visible"] == true && listed();
  };

  display_->key("ctrl+h");
  EXPECT_TRUE(wait_until(minimised_and_listed)) << window();
  EXPECT_EQ(count_from(0, [](const json& e) { return e.value("name", "") == "close-requested"; }),
            0u);

  // Show All, from the menu of the minimised window.
  json chosen = app_->request({{"cmd", "menu_item"}, {"label", "모두 보기"}});
  EXPECT_EQ(chosen["ok"], true) << chosen;
  EXPECT_TRUE(wait_until([&] { return window()["minimized"] == false; })) << window();
  json after = window();
  for (const char* key : {"visible", "maximized", "fullscreen", "x", "y", "width", "height"})
    EXPECT_EQ(after[key], before[key]) << key;

  // Hidden again, the task list brings the window back as well.
  display_->key("ctrl+h");
  ASSERT_TRUE(wait_until(minimised_and_listed)) << window();
  display_->run({"/usr/bin/xdotool", "windowactivate", std::to_string(*id)});
  EXPECT_TRUE(wait_until([&] { return window()["minimized"] == false; })) << window();
  // Show All now leaves alone a window that the user minimised.
  display_->key("ctrl+m");
  ASSERT_TRUE(wait_until([&] { return window()["minimized"] == true; }));
  app_->request({{"cmd", "menu_item"}, {"label", "모두 보기"}});
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(window()["minimized"], true);
}

TEST_F(Menu, AboutOpensADialogAndRaisesNoMenuEvent) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  std::size_t from = app_->events().size();
  display_->key("F10");  // the first menu opens on its first item, About
  ASSERT_TRUE(wait_until([&] { return bar_visible(); }));
  display_->key("Return");
  EXPECT_TRUE(wait_until([&] { return display_->find_window("About 로미네").has_value(); }));
  EXPECT_FALSE(bar_visible());
  // The dialog holds no nested loop: the program still answers.
  EXPECT_EQ(current_url(), APP_PAGE);
  EXPECT_EQ(menu_events(from), 0u);
}

TEST_F(Menu, APageThatHandlesCtrlRKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  app_->eval(
      "window.__seen = 0; addEventListener('keydown', e => {"
      " if (e.ctrlKey && e.key === 'r') { e.preventDefault(); window.__seen++; } }); true");
  std::size_t from = app_->events().size();
  display_->key("ctrl+r");
  ASSERT_TRUE(wait_until([&] { return app_->eval("window.__seen") == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(menu_events(from), 0u);
  EXPECT_EQ(loads_started(from), 0u);
  EXPECT_EQ(app_->eval("window.__seen"), 1);
}

TEST_F(Menu, TypingAndPastingInATextFieldActOnce) {
  ASSERT_NO_FATAL_FAILURE(launch(false));
  app_->eval(
      "for (const id of ['from', 'to']) { const i = document.createElement('input');"
      " i.id = id; document.body.prepend(i); }"
      "const from = document.getElementById('from');"
      "window.__copies = 0; from.addEventListener('copy', () => window.__copies++);"
      "from.value = 'abc'; from.focus(); from.select(); true");
  // The key travels through the X server while a script call does not: focus moves on only
  // after the page has seen the copy.
  display_->key("ctrl+c");
  ASSERT_TRUE(wait_until([&] { return app_->eval("window.__copies") == 1; }));
  app_->eval("document.getElementById('to').focus(); true");
  display_->key("h");
  display_->key("i");
  ASSERT_TRUE(
      wait_until([&] { return app_->eval("document.getElementById('to').value") == "hi"; }));
  display_->key("ctrl+v");
  ASSERT_TRUE(
      wait_until([&] { return app_->eval("document.getElementById('to').value") != "hi"; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_->eval("document.getElementById('to').value"), "hiabc");
  EXPECT_EQ(app_->eval("document.getElementById('from').value"), "abc");
  EXPECT_EQ(app_->eval("window.__copies"), 1);
}

}  // namespace
