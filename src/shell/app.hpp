// The application shell: the builder, the application and the handle every handler gets.
//
// Order of build application: the event loop is created on the main thread; the shell's own
// plug-ins are set up; the menu builder is called once and its menu installed; the registered
// plug-ins are set up in registration order (the first error fails the build).
// Order of each run event: for Ready only, the setup hook first; then the plug-ins' on_event in
// registration order; then the run-event handler; for Exit only, the clean-up (resources added
// with add_resource are released, last added first) and the process ends.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/error.hpp"
#include "shell/events.hpp"
#include "shell/menu.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace kavuno::shell {

struct Context;  // shell/context.hpp
class AppInner;
class Backend;
class App;

// The handle to the running application. Copies are clones of one handle.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  const Context& context() const;

  // Managed state (fatal errors: a second value of one type; a type never managed).
  template <class T>
  void manage(T value, std::source_location where = std::source_location::current()) const {
    states().manage<T>(std::move(value), where);
  }
  template <class T>
  T& state(std::source_location where = std::source_location::current()) const {
    return states().get<T>(where);
  }
  template <class T>
  T* try_state() const {
    return states().try_get<T>();
  }
  StateManager& states() const;

  // The window with this label, if it exists. Safe on any thread.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Builds a window with its web view (main thread only).
  std::expected<Window, ShellError> build_window(WindowBuilder window,
                                                 WebviewBuilder webview) const;

  // Post to event loop: on the main thread `task` runs at once; from another thread it is
  // queued and run later on the main thread, in the order handed over; the caller never waits.
  std::expected<void, ShellError> run_on_main_thread(std::function<void()> task) const;
  bool on_main_thread() const;

  // Spawns a task on the async runtime.
  runtime::TaskHandle spawn(std::function<void()> task) const {
    return runtime::spawn(std::move(task));
  }

  // Ends the application through the exit run event (as Quit does).
  void exit(int code = 0) const;
  // Raises ExitRequested; the exit goes ahead unless a handler prevents it.
  void request_exit(int code = 0) const;

  // Keeps `resource` until the clean-up at exit, then releases it (last added first).
  void add_resource(std::shared_ptr<void> resource) const;

  // Gives a run event to the plug-ins and the run-event handler (used by the backend and tests).
  void dispatch(const RunEvent& event) const;

  const std::shared_ptr<AppInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<AppInner> inner_;
};

using MenuBuilderFn = std::function<std::expected<Menu, ShellError>(const AppHandle&)>;
using MenuEventListener = std::function<void(const AppHandle&, const MenuEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// The built application.
class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner) : handle_(std::move(inner)) {}
  const AppHandle& handle() const { return handle_; }

  // Runs the event loop until the application exits, then ends the process with its status.
  [[noreturn]] void run(RunEventHandler handler);
  // The same, returning the exit status instead of ending the process (tests).
  int run_return(RunEventHandler handler);

 private:
  AppHandle handle_;
};

class Builder {
 public:
  Builder();  // create shell builder, default settings
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Called once inside build application; the result becomes the application menu.
  Builder& menu(MenuBuilderFn builder);
  Builder& on_menu_event(MenuEventListener listener);
  // Records the plug-in; it is set up inside build application, in registration order.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A second value of one type is a fatal error.
  template <class T>
  Builder& manage(T value, std::source_location where = std::source_location::current()) {
    states().manage<T>(std::move(value), where);
    return *this;
  }
  Builder& setup(SetupHook hook);

  // Build application on the GTK backend (main thread).
  std::expected<App, ShellError> build(Context context);
  // The same on a given backend (tests).
  std::expected<App, ShellError> build(Context context, std::unique_ptr<Backend> backend);

  StateManager& states();

 private:
  std::shared_ptr<AppInner> inner_;
};

}  // namespace kavuno::shell
