// End-to-end test harness: the real program in a real window under a private Xvfb.
//
//   kavuno::e2e::Display display({.window_manager = true});   // Xvfb -displayfd (+ openbox)
//   kavuno::e2e::Program app(display);                          // starts kavuno_desktop_e2e
//   auto ev = app.wait_event([](const json& e) {                // events pushed by the program
//     return e["event"] == "load" && e["kind"] == "finished"; });
//   app.request({{"cmd", "url"}});                 // -> {"ok": "kavuno://localhost/index.html"}
//   app.request({{"cmd", "eval"}, {"js", "document.title"}});   // -> {"ok": <JSON result>}
//   app.request({{"cmd", "window"}});  // -> {"ok": {visible, minimized, maximized, width,
//                                      //            height, x, y, title}} (GTK, logical pixels)
//   display.click(x, y); display.key("ctrl+r");  // xdotool through XTEST
//   auto shot = display.screenshot(); shot.pixel(x, y);         // the whole screen, RGB
//   shot.save_png(scratch_dir() + "window.png");   // kept only when the test fails
//   app.close_window();                // WM_DELETE_WINDOW, as a window manager's close sends it
//   app.signal(SIGTERM); int status = app.wait_exit();  app.stderr_text();
//
// Events (one JSON object a line): {"event":"load","label","kind":"started"|"finished","url"},
// {"event":"title","label","title"}, {"event":"context-menu","label","items":[...]} (the actions
// of a context menu as it is shown, "copy", "separator", ...),
// {"event":"run","name":"ready"|"exit"|"reopen"|...},
// {"event":"window","label","name":"close-requested"|"destroyed"|"focused"|...}; a menu run
// event carries the chosen item's id as "item".
// {"event":"launch","cwd","args"} for each later launch the instance receives.
// Other commands: {"cmd":"reopen"} raises the reopen run event (with whether a window is
// visible); {"cmd":"show_main"}; {"cmd":"exit"} ends through the exit run event;
// {"cmd":"maximize"|"unmaximize"|"hide"}, {"cmd":"fullscreen","on":bool} act on the window;
// {"cmd":"menu"} -> {"ok": {visible, menus: [{label, separator, sensitive, shortcut, items}]}}
// (the main window's menu bar as GTK shows it); {"cmd":"menu_item","label":"모두 보기"} chooses
// that item of the main window's menu bar, shown or not (-> {"ok": found});
// {"cmd":"javascript_vms"}
// -> {"ok": the number of JavaScript virtual machines the program has made since the first time it
// was asked}.
//
// The e2e launcher's web origin is E2E_WEB_ORIGIN (a fixed port on 127.0.0.1): give tests that
// serve it the ctest RESOURCE_LOCK "e2e_web_origin". KAVUNO_E2E_FAULT in the program's
// environment makes a start-up failure happen: "thread", "context", "build" or "setup".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavuno::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb pixel(int x, int y) const;
  // Writes a PNG (for looking at it while debugging).
  void save_png(const std::string& path) const;
};

struct DisplayOptions {
  bool window_manager = false;  // run openbox
  int width = 1920, height = 1080;
  std::string resources = {};  // X resources for every client, e.g. "Xft.dpi:\t144\n"
};

class Display {
 public:
  explicit Display(DisplayOptions options = {});
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  const DisplayOptions& options() const { return options_; }

  // Runs a command with DISPLAY set; returns its exit status and standard output.
  std::pair<int, std::string> run(const std::vector<std::string>& argv) const;
  void click(int x, int y, int button = 1) const;
  void double_click(int x, int y) const;
  void key(const std::string& keys) const;
  Screenshot screenshot() const;
  // The X window id of the first window whose name is `title`, if any.
  std::optional<unsigned long> find_window(const std::string& title) const;
  // Sends WM_DELETE_WINDOW to the window, as a window manager's close does.
  void send_close(unsigned long window) const;

 private:
  DisplayOptions options_;
  std::string name_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

struct ProgramOptions {
  std::map<std::string, std::string> env = {};
  bool hook = true;                       // connect the test hook (fault runs may not get that far)
  std::string launcher = {};              // default: the e2e launcher
  std::vector<std::string> args = {};     // after the launcher's path
  std::string cwd = {};                   // default: the test's
  std::vector<std::string> wrapper = {};  // runs the launcher, e.g. {"/usr/bin/setpriv", ...}
};

class Program {
 public:
  Program(const Display& display, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for an event matching `match` (events already received count, from index `from` of
  // events() on); nullopt on timeout.
  std::optional<json> wait_event(std::function<bool(const json&)> match,
                                 std::chrono::milliseconds timeout = 20s, std::size_t from = 0);
  // The URL of the first finished main-frame load.
  std::optional<std::string> wait_load_finished(std::chrono::milliseconds timeout = 20s);
  // Whether a main-frame load of `url` finishes (at or after index `from` of events()).
  bool wait_loaded(const std::string& url, std::size_t from = 0,
                   std::chrono::milliseconds timeout = 20s);
  // Whether the page's title becomes `title` (at or after index `from` of events()).
  bool wait_title(const std::string& title, std::size_t from = 0,
                  std::chrono::milliseconds timeout = 20s);
  std::vector<json> events();

  // Sends a command and waits for its answer ({"ok": ...} or {"error": "..."}).
  json request(json command, std::chrono::milliseconds timeout = 10s);
  json eval(const std::string& js);  // the evaluated value (throws on error)

  void close_window(const std::string& title = "로미네");
  void signal(int sig);
  // The exit status (or 128 + signal); nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  bool running();
  std::string stderr_text() const;

 private:
  void reader();

  const Display& display_;
  pid_t pid_ = -1;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string socket_path_;
  std::string stderr_path_;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> events_;
  std::map<int, json> answers_;
  int next_id_ = 1;
  bool closed_ = false;
};

// The running test's own folder (ends in '/'), made on first use under $TMPDIR or /tmp: Xvfb's
// log, the programs' standard error, screenshots and the test's own files. Programs get its
// "config", "data", "cache" and "run" folders as XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR and the folder itself for the instance socket, unless `env` says otherwise.
// Removed when the test ends; kept when it fails, its path printed after the test's result
// ("[ KEPT     ] Suite.Test: /tmp/kavuno-e2e-<pid>-..."). One a killed test left is removed by a
// later test process once it has been idle a while (support/scratch.hpp).
std::string scratch_dir();
std::string instance_socket();  // scratch_dir() + "com_kavuno_desktop_si.sock"
std::string state_file();       // the window-state file under the scratch XDG_CONFIG_HOME

// Checks `condition` every 50 ms until it holds or `timeout` has passed; whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// The e2e launcher's path (the first argument a launch hands over).
std::string launcher_path();

// The e2e launcher's web origin, e.g. "http://127.0.0.1:18431".
std::string web_origin();
int web_origin_port();

}  // namespace kavuno::e2e
