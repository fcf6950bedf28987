// The test hook of the e2e launcher (never in the program): connects to the Unix socket named by
// KAVUNO_E2E_HOOK, pushes events and answers commands (see harness.hpp); KAVUNO_E2E_FAULT
// makes one start-up failure happen; KAVUNO_E2E_INSTANCE_DIR is the instance socket's folder,
// so that tests running at once do not find each other's instance.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/context.hpp"
#include "lib/run.hpp"
#include "plugins/single_instance/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/testing.hpp"

namespace {

using json = nlohmann::json;
namespace shell = kavuno::shell;

int g_fd = -1;
std::mutex g_write;

// Every message goes out as one JSON line, under g_write so that lines from the main thread and
// from observer callbacks never interleave; with no hook socket (g_fd below 0) it is dropped.
// MSG_NOSIGNAL turns a closed peer into an ignored send error instead of SIGPIPE.
void send_line(const json& message) {
  std::lock_guard lock(g_write);
  if (g_fd < 0) return;
  std::string line = message.dump() + "\n";
  (void)::send(g_fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Indexed by the variant's index, so the array must hold one name per RunEvent alternative, in the
// variant's order.
const char* run_event_name(const shell::RunEvent& event) {
  static constexpr const char* names[] = {
      "ready",  "resumed", "main-events-cleared", "window", "webview", "menu",
      "opened", "reopen",  "exit-requested",      "exit"};
  return names[event.index()];
}

// Same rule as run_event_name: one name per WindowEvent alternative, in order.
const char* window_event_name(const shell::WindowEvent& event) {
  static constexpr const char* names[] = {"close-requested", "destroyed", "focused",
                                          "moved",           "resized",   "scale-factor-changed"};
  return names[event.index()];
}

// Reports logical pixels by dividing by the scale factor; e.g. a physical inner width of 2560 at
// scale 2 gives 1280. A value the window cannot report becomes false, 0 or "".
json window_state(const shell::Window& w) {
  auto size = w.inner_size();
  auto pos = w.outer_position();
  double scale = w.scale_factor().value_or(1);
  return {{"visible", w.is_visible().value_or(false)},
          {"minimized", w.is_minimized().value_or(false)},
          {"maximized", w.is_maximized().value_or(false)},
          {"fullscreen", w.is_fullscreen().value_or(false)},
          {"width", size ? size->width / scale : 0},
          {"height", size ? size->height / scale : 0},
          {"x", pos ? pos->x / scale : 0},
          {"y", pos ? pos->y / scale : 0},
          {"title", w.title().value_or("")}};
}

// Recursive; "items" appears only for an item that has children, so leaf items carry no "items"
// key.
json menu_item_json(const shell::testing::MenuBarItem& item) {
  json out = {{"label", item.label},
              {"separator", item.separator},
              {"sensitive", item.sensitive},
              {"shortcut", item.shortcut}};
  if (!item.items.empty()) {
    out["items"] = json::array();
    for (const auto& child : item.items) out["items"].push_back(menu_item_json(child));
  }
  return out;
}

json menu_bar_json(const shell::testing::MenuBarView& bar) {
  json menus = json::array();
  for (const auto& menu : bar.menus) menus.push_back(menu_item_json(menu));
  return {{"visible", bar.visible}, {"menus", menus}};
}

// Runs on the main thread; answers through `reply`.
void handle(const shell::AppHandle& app, const json& command) {
  // The id is echoed in every answer so that Program::request can pair the answer with its
  // command; a command without an id is answered with id 0.
  int id = command.value("id", 0);
  auto reply = [id](json answer) {
    answer["id"] = id;
    send_line(answer);
  };
  std::string cmd = command.value("cmd", "");
  auto window = app.get_window("main");
  // "exit" and "reopen" come before the main-window check, so they still work after the main
  // window is gone.
  if (cmd == "exit") {
    reply({{"ok", true}});
    app.exit(0);
    return;
  }
  if (cmd == "reopen") {
    bool visible = false;
    // Visible is true when any window, not only "main", is visible; the same flag goes into the
    // dispatched Reopen event and the answer.
    for (auto& w : app.windows()) visible = visible || w.is_visible().value_or(false);
    app.dispatch(shell::run_event::Reopen{visible});
    return reply({{"ok", visible}});
  }
  if (!window) return reply({{"error", "no main window"}});
  if (cmd == "url") {
    auto url = window->url();
    return url ? reply({{"ok", url->href()}}) : reply({{"error", url.error().display()}});
  }
  if (cmd == "window") return reply({{"ok", window_state(*window)}});
  if (cmd == "menu") {
    auto bar = shell::testing::menu_bar("main");
    return bar ? reply({{"ok", menu_bar_json(*bar)}}) : reply({{"error", "no menu bar"}});
  }
  if (cmd == "menu_item")
    return reply({{"ok", shell::testing::activate_menu_item("main", command.value("label", ""))}});
  if (cmd == "eval") {
    // Answered later from the callback, which keeps its own copy of reply and so the id. Parsing
    // with exceptions off turns a result that is not JSON into a discarded value instead of
    // throwing on the main thread.
    window->evaluate_script(command.value("js", ""), [reply](auto result) {
      if (result)
        reply({{"ok", json::parse(*result, nullptr, false)}});
      else
        reply({{"error", result.error()}});
    });
    return;
  }
  if (cmd == "javascript_vms") return reply({{"ok", shell::testing::javascript_vms_made()}});
  // Each window action answers whether the call succeeded, converted to bool.
  if (cmd == "maximize") return reply({{"ok", bool(window->maximize())}});
  if (cmd == "unmaximize") return reply({{"ok", bool(window->unmaximize())}});
  if (cmd == "fullscreen")
    return reply({{"ok", bool(window->set_fullscreen(command.value("on", true)))}});
  if (cmd == "hide") return reply({{"ok", bool(window->hide())}});
  if (cmd == "navigate") {
    auto url = kavuno::base::parse_url(command.value("url", ""));
    // The navigate result is ignored: "ok" only means the URL parsed, not that the page loaded.
    if (!url) return reply({{"error", "bad url"}});
    (void)window->navigate(*url);
    return reply({{"ok", true}});
  }
  reply({{"error", "unknown command " + cmd}});
}

// Runs on its own detached thread until the socket reaches end of file or errors. Bytes accumulate
// in buffer; each complete line is parsed and handed to the main thread, while a partial line
// waits for the next read.
void serve(shell::AppHandle app) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(g_fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, std::size_t(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      json command = json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      (void)app.run_on_main_thread([app, command] { handle(app, command); });
    }
  }
}

// On any failure g_fd stays -1, so the program runs on with no hook and every send_line is a
// no-op. The path is cut to fit sun_path.
void connect_hook(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  g_fd = fd;
}

// A plug-in whose set-up fails, to make build application fail.
class FailingPlugin final : public shell::Plugin {
 public:
  // The name under which the refusing plug-in is registered.
  std::string_view name() const override { return "e2e-fault"; }
  // Always refuses, so a builder it is added to fails its build.
  std::expected<void, std::string> setup(const shell::AppHandle&) override {
    return std::unexpected(std::string("set-up refused by the test"));
  }
};

// Each recognised fault fills one seam; any other value installs empty seams and so changes
// nothing. "context" builds the context from compiled inputs with a version that cannot be parsed,
// and "setup" makes the next window fail instead of touching the seams.
void install_faults(std::string_view fault) {
  kavuno_desktop_lib::testing::StartupSeams seams;
  if (fault == "thread") seams.thread_start_error = EAGAIN;
  if (fault == "context") {
    seams.build_context = [](shell::AssetTable assets) {
      auto inputs = kavuno_desktop_lib::compiled_inputs();
      inputs.version = "not a version";
      return kavuno_desktop_lib::build_context(std::move(assets), inputs);
    };
  }
  if (fault == "build") {
    seams.before_build = [](shell::Builder& builder) {
      builder.plugin(std::make_unique<FailingPlugin>());
    };
  }
  if (fault == "setup") shell::testing::fail_next_window("refused by the test");
  kavuno_desktop_lib::testing::set_startup_seams(std::move(seams));
}

// g_install's constructor runs at program start-up, so the faults and the instance folder are in
// place before the launcher starts the program.
struct Install {
  Install() {
    if (const char* fault = std::getenv("KAVUNO_E2E_FAULT")) install_faults(fault);
    if (const char* folder = std::getenv("KAVUNO_E2E_INSTANCE_DIR"))
      kavuno::plugins::single_instance::testing::set_socket_folder(folder);
    const char* path = std::getenv("KAVUNO_E2E_HOOK");
    // Without KAVUNO_E2E_HOOK, no socket is opened and no observers are installed.
    if (!path) return;
    connect_hook(path);
    shell::testing::Observer observer;
    // The command loop starts only once the app is built, because handle needs its AppHandle.
    observer.on_built = [](const shell::AppHandle& app) {
      std::thread([app] { serve(app); }).detach();
    };
    observer.on_event = [](const shell::AppHandle&, const shell::RunEvent& event) {
      // MainEventsCleared is never sent.
      if (std::holds_alternative<shell::run_event::MainEventsCleared>(event)) return;
      // Window events become "window" messages carrying the window's label; a Focused event also
      // carries its flag as "focused".
      if (auto* w = std::get_if<shell::run_event::WindowEvent>(&event)) {
        json message = {
            {"event", "window"}, {"label", w->label}, {"name", window_event_name(w->event)}};
        if (auto* f = std::get_if<shell::window_event::Focused>(&w->event))
          message["focused"] = f->focused;
        send_line(message);
        return;
      }
      json message = {{"event", "run"}, {"name", run_event_name(event)}};
      // A menu run event carries the chosen item's id as "item".
      if (auto* menu = std::get_if<shell::run_event::MenuEvent>(&event)) message["item"] = menu->id;
      send_line(message);
    };
    observer.on_load = [](const std::string& label, const std::string& kind,
                          const std::string& url) {
      send_line({{"event", "load"}, {"label", label}, {"kind", kind}, {"url", url}});
    };
    observer.on_title = [](const std::string& label, const std::string& title) {
      send_line({{"event", "title"}, {"label", label}, {"title", title}});
    };
    observer.on_context_menu = [](const std::string& label, const std::vector<std::string>& items) {
      send_line({{"event", "context-menu"}, {"label", label}, {"items", items}});
    };
    shell::testing::set_observer(std::move(observer));
    // Each later launch the instance receives is reported with its working folder and arguments.
    kavuno::plugins::single_instance::testing::set_launch_observer(
        [](const kavuno::plugins::single_instance::Launch& launch) {
          send_line({{"event", "launch"}, {"cwd", launch.working_dir}, {"args", launch.args}});
        });
  }
} g_install;

}  // namespace
