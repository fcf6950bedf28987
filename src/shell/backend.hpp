// The shell's platform backend (internal): the event loop, windows and menus of one toolkit.
// The shell core drives it; src/shell/gtk/ implements it. Tests may give their own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace kavuno::shell {

// One window with its web view, as the backend made it. Called on the main thread only.
class WindowImpl {
 public:
  explicit WindowImpl(std::string label) : label_(std::move(label)) {}
  virtual ~WindowImpl() = default;

  const std::string& label() const { return label_; }

  virtual std::expected<void, ShellError> show() = 0;
  virtual std::expected<void, ShellError> hide() = 0;
  virtual std::expected<void, ShellError> minimize() = 0;
  virtual std::expected<void, ShellError> unminimize() = 0;
  virtual std::expected<void, ShellError> maximize() = 0;
  virtual std::expected<void, ShellError> unmaximize() = 0;
  virtual std::expected<void, ShellError> set_focus() = 0;
  virtual std::expected<void, ShellError> set_fullscreen(bool fullscreen) = 0;
  virtual std::expected<void, ShellError> close() = 0;
  virtual std::expected<void, ShellError> start_dragging() = 0;
  virtual std::expected<void, ShellError> set_inner_size(PhysicalSize size) = 0;
  virtual std::expected<void, ShellError> set_outer_position(PhysicalPosition position) = 0;

  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_fullscreen() = 0;
  virtual bool is_decorated() = 0;
  virtual bool is_resizable() = 0;
  virtual PhysicalSize inner_size() = 0;
  virtual PhysicalPosition outer_position() = 0;
  virtual double scale_factor() = 0;
  virtual std::vector<Monitor> available_monitors() = 0;
  virtual std::string title() = 0;

  // Calls `done` once the geometry notices that the requests made so far cause have been
  // delivered. A backend whose requests take effect at once calls it at once.
  virtual void when_settled(const std::function<void()>& done) { done(); }

  virtual std::expected<base::Url, ShellError> url() = 0;
  virtual std::expected<void, ShellError> navigate(const base::Url& url) = 0;
  virtual std::expected<void, ShellError> reload() = 0;
  virtual void evaluate_script(
      std::string script, std::function<void(std::expected<std::string, std::string>)> done) = 0;

  // Listeners of this window's events (main thread).
  std::vector<WindowEventListener> listeners;
  // The application the window belongs to (set when it is built).
  std::weak_ptr<AppInner> app;

 private:
  std::string label_;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the event loop on the calling (main) thread and registers the asset scheme.
  virtual std::expected<void, ShellError> init(const AppHandle& app) = 0;
  virtual std::expected<void, ShellError> install_menu(const AppHandle& app, const Menu& menu) = 0;
  // `plugin_scripts` are added to the web view after the builder's own scripts.
  virtual std::expected<std::shared_ptr<WindowImpl>, ShellError> create_window(
      const AppHandle& app, WindowBuilder window, WebviewBuilder webview,
      std::vector<InitScript> plugin_scripts) = 0;
  // From any thread: have the main thread drain the posted queue soon (AppInner::drain_posted).
  virtual void wake() = 0;
  // Runs the event loop. It calls AppInner::loop_started once when ready and
  // AppInner::batch_done after each batch of events, and returns after quit().
  virtual void run_loop(const AppHandle& app) = 0;
  virtual void quit() = 0;
};

// The GTK/WebKitGTK backend (src/shell/gtk/).
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace kavuno::shell
