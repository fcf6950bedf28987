// Startup notification on a later launch: a launch started with DESKTOP_STARTUP_ID ends the
// desktop's startup sequence for it, watched here on the root window as a desktop watches it.
// Before Xlib, whose macros (None, Bool, Status) clash with them.
#include <gtest/gtest.h>

#include "harness.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <map>

namespace kavuno::e2e {
namespace {

// The startup-notification messages broadcast on the root window of a display.
class StartupWatcher {
 public:
  explicit StartupWatcher(const std::string& display) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) throw std::runtime_error("cannot open display " + display);
    begin_ = XInternAtom(x_, "_NET_STARTUP_INFO_BEGIN", False);
    more_ = XInternAtom(x_, "_NET_STARTUP_INFO", False);
    XSelectInput(x_, DefaultRootWindow(x_), PropertyChangeMask);
    XSync(x_, False);
    thread_ = std::thread([this] { watch(); });
  }
  ~StartupWatcher() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(x_);
  }

  // The messages read whole so far.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void watch() {
    std::map<::Window, std::string> partial;
    while (!stop_) {
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type != ClientMessage || event.xclient.format != 8) continue;
        auto type = event.xclient.message_type;
        if (type != begin_ && type != more_) continue;
        std::string& text = partial[event.xclient.window];
        if (type == begin_) text.clear();
        std::string_view bytes(event.xclient.data.b, 20);
        auto end = bytes.find('\0');
        text.append(bytes.substr(0, end));
        if (end == std::string_view::npos) continue;
        std::lock_guard lock(mutex_);
        messages_.push_back(std::exchange(text, {}));
      }
    }
  }

  ::Display* x_ = nullptr;
  Atom begin_ = 0, more_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The message's type and its key-value pairs, values quoted or not, with backslash escapes.
std::pair<std::string, std::map<std::string, std::string>> parse(const std::string& message) {
  auto colon = message.find(':');
  if (colon == std::string::npos) return {};
  std::map<std::string, std::string> pairs;
  std::size_t i = colon + 1;
  while (i < message.size()) {
    while (i < message.size() && message[i] == ' ') ++i;
    auto eq = message.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = message.substr(i, eq - i), value;
    i = eq + 1;
    bool quoted = false;
    for (; i < message.size(); ++i) {
      char c = message[i];
      if (c == '\\' && i + 1 < message.size()) {
        value += message[++i];
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ' ' && !quoted) {
        break;
      } else {
        value += c;
      }
    }
    pairs[key] = value;
  }
  return {message.substr(0, colon), pairs};
}

bool removes(StartupWatcher& watcher, const std::string& id) {
  return wait_until([&] {
    for (const auto& m : watcher.messages()) {
      auto [type, pairs] = parse(m);
      if (type == "remove" && pairs["ID"] == id) return true;
    }
    return false;
  });
}

TEST(StartupNotification, ALaterLaunchEndsItsOwnStartupSequence) {
  Display display;
  StartupWatcher watcher(display.name());
  // The first launch's sequence is GTK's to end, once its window shows.
  Program first(display, {.env = {{"DESKTOP_STARTUP_ID", "first-launch_TIME1"}}});
  ASSERT_TRUE(first.wait_load_finished()) << first.stderr_text();
  EXPECT_TRUE(removes(watcher, "first-launch_TIME1"))
      << ::testing::PrintToString(watcher.messages());

  const std::string id = "later \"launch\" \\ of a file manager with a long id_TIME2";
  Program later(display, {.env = {{"DESKTOP_STARTUP_ID", id}}, .hook = false});
  EXPECT_EQ(later.wait_exit(10s), 0) << later.stderr_text();
  EXPECT_TRUE(first.wait_event([](const json& e) { return e.value("event", "") == "launch"; }));
  EXPECT_TRUE(removes(watcher, id)) << ::testing::PrintToString(watcher.messages());
}

}  // namespace
}  // namespace kavuno::e2e
