// The application menu in the real window (openbox gives it the keyboard focus): the menu bar
// as GTK shows it, its hidden bar and real keys, reload through the offline page, Quit, Close
// Window and About, and keys that the page keeps.
#include <gtest/gtest.h>

#include <algorithm>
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

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class Menu : public ::testing::Test {
 protected:
  void TearDown() override {
    app_.reset();
    display_.reset();
    origin_.stop();
  }

  // Starts the program and waits until its first page has loaded and the window has the focus.
  void launch(bool with_origin) {
    if (with_origin) ASSERT_TRUE(origin_.start(static_cast<std::uint16_t>(web_origin_port())));
    display_ = std::make_unique<Display>(DisplayOptions{.window_manager = true});
    app_ = std::make_unique<Program>(*display_);
    std::string first = with_origin ? web_origin() + "/dashboard" : APP_PAGE;
    ASSERT_TRUE(wait_loaded(first)) << app_->stderr_text();
    ASSERT_TRUE(app_->wait_event([](const json& e) {
      return e.value("event", "") == "window" && e.value("name", "") == "focused" &&
             e.value("focused", false);
    })) << "the window never had the focus";
  }

  // The first event at or after `from` that matches.
  std::optional<json> wait_event_from(std::size_t from,
                                      const std::function<bool(const json&)>& match,
                                      std::chrono::milliseconds timeout = 20s) {
    std::optional<json> found;
    wait_until(
        [&] {
          auto events = app_->events();
          for (std::size_t i = from; i < events.size(); ++i)
            if (match(events[i])) return found = events[i], true;
          return false;
        },
        timeout);
    return found;
  }

  bool wait_loaded(const std::string& url, std::size_t from = 0) {
    return wait_event_from(from, [&](const json& e) {
             return e.value("event", "") == "load" && e.value("kind", "") == "finished" &&
                    e.value("url", "") == url;
           }).has_value();
  }

  bool wait_title(const std::string& title, std::size_t from) {
    return wait_event_from(from, [&](const json& e) {
             return e.value("event", "") == "title" && e.value("title", "") == title;
           }).has_value();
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

TEST_F(Menu, Dump) {
  launch(false);
  std::cerr << menu_bar().dump(2) << "\n";
  display_->key("F10");
  std::this_thread::sleep_for(500ms);
  std::cerr << bar_visible() << "\n";
  display_->screenshot().save_png("/tmp/menu-f10.png");
  display_->key("Return");
  std::this_thread::sleep_for(1000ms);
  display_->screenshot().save_png("/tmp/menu-about.png");
  std::cerr << display_->run({"/usr/bin/xdotool", "search", "--name", "."}).second << "\n";
  for (auto& e : app_->events()) std::cerr << e.dump() << "\n";
}

}  // namespace
