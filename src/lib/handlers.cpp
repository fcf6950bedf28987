/*
 * Wires the shell's lifecycle to the program. Setup parses the web origin, starts the update fetch
 * in the background and builds the main window. That window gets a close handler that hides it
 * instead of closing it. Later launches and reopen events bring the hidden window back through
 * show_main, and the exit run event installs whatever update is pending.
 */
#include "lib/handlers.hpp"

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/main_window.hpp"
#include "lib/pending_update.hpp"
#include "lib/settings.hpp"
#include "lib/update_task.hpp"
#include "shell/fatal.hpp"

namespace kavuno_desktop_lib {

namespace shell = kavuno::shell;

std::expected<void, std::string> setup_handler(shell::App& app) {
  const shell::AppHandle& handle = app.handle();
  // A bad WEB_ORIGIN ends the program through fatal, so only a window build failure reaches the
  // caller as an error.
  auto web_origin = kavuno::base::parse_url(WEB_ORIGIN);
  if (!web_origin)
    shell::fatal(
        fmt::format("WEB_ORIGIN은 올바른 주소다: {}", kavuno::base::message(web_origin.error())));

  // The task handle is dropped: nothing waits for the task or cancels it.
  (void)handle.spawn([task_app = handle] { fetch_update(task_app); });

  // With overlay false, both the log and build_main take the mac-band branch.
  const bool overlay = false;
  KAVUNO_LIB_LOG(Info, 449, "웹 출처: {}, 창 틀: {}", web_origin->href(),
                 overlay ? "windows-overlay" : "mac-band");

  auto window = build_main(handle, *web_origin, overlay);
  if (!window) return std::unexpected(window.error().display());
  // The handler captures its own Window value by copy, so it does not refer to the local expected
  // after setup returns.
  window->on_window_event(
      [main = *window](const shell::WindowEvent& event) { main_window_event(main, event); });
  return {};
}

void main_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  if (auto* close = std::get_if<shell::window_event::CloseRequested>(&event)) {
    // Preventing the close keeps the window alive, so show_main can later find it by the label
    // "main" and bring it back.
    close->api.prevent_close();
    (void)window.hide();
  }
}

void show_main(const shell::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void single_instance_callback(const shell::AppHandle& app, const std::vector<std::string>&,
                              const std::string&) {
  show_main(app);
}

void run_event_handler(const shell::AppHandle& app, const shell::RunEvent& event) {
  if (std::holds_alternative<shell::run_event::Exit>(event)) {
    install_pending_update(app);
  } else if (auto* reopen = std::get_if<shell::run_event::Reopen>(&event)) {
    // A reopen while a window is visible changes nothing.
    if (!reopen->has_visible_windows) show_main(app);
  }
}

}  // namespace kavuno_desktop_lib
