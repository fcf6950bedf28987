// The shared inside of the application (internal to the shell and its backend).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace kavuno::shell {

class AppInner : public std::enable_shared_from_this<AppInner> {
 public:
  // Set by the builder.
  std::shared_ptr<Context> context;
  StateManager states;
  std::vector<std::unique_ptr<Plugin>> builtin_plugins;
  std::vector<std::unique_ptr<Plugin>> plugins;
  MenuBuilderFn menu_builder;
  std::vector<MenuEventListener> menu_listeners;
  SetupHook setup_hook;
  std::unique_ptr<Backend> backend;
  std::thread::id main_thread = std::this_thread::get_id();

  // Set by run.
  RunEventHandler handler;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Windows by label.
  std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowImpl>> windows;

  // Posted tasks, drained on the main thread in order.
  void post(std::function<void()> task);
  void drain_posted();

  // Called by the backend.
  void loop_started();  // setup hook, then Ready, then Resumed
  void batch_done();    // MainEventsCleared
  void window_event(const std::shared_ptr<WindowImpl>& window, const WindowEvent& event);
  void menu_event(const std::string& id);
  // Ends the application through the exit run event, with `code` as the exit status.
  void terminate(int code);
  // Raises ExitRequested; terminates unless prevented.
  void request_exit(std::optional<int> code);
  // Decides a page command by the context's command authority and routes it; `resolve` is
  // called exactly once.
  void invoke(const InvokeRequest& request, const InvokeResolver& resolve);
  // Scripts every web view gets from the plug-ins.
  std::vector<InitScript> plugin_scripts() const;

  // After the loop returns: the exit run event, then the clean-up.
  int finish();

  std::mutex resources_mutex;
  std::vector<std::shared_ptr<void>> resources;

 private:
  std::mutex authority_mutex_;  // calls are decided one at a time
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool terminating_ = false;
  int exit_code_ = 0;
};

}  // namespace kavuno::shell
