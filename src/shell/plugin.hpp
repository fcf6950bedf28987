// Plug-ins: set up inside build application in registration order; see every run event before
// the program's run-event handler; may add page scripts and answer page commands.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "shell/events.hpp"
#include "shell/window.hpp"

namespace kavuno::shell {

class AppHandle;

// A page's call through window.__KAVUNO_IPC__.invoke(command, args).
struct InvokeRequest {
  std::string command;  // "plugin:<plug-in>|<command>", or a core command such as "shell_version"
  nlohmann::json args;
  base::Url url;              // the URL of the calling page (always a main frame)
  std::string window_label;   // the window that shows it
  std::string webview_label;  // the web view the page runs in
};

// The answer: a JSON value that resolves the page's promise, or a text that rejects it.
using InvokeResult = std::expected<nlohmann::json, std::string>;
using InvokeResolver = std::function<void(InvokeResult)>;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The name in "plugin:<name>|..." commands and in set-up errors.
  virtual std::string_view name() const = 0;

  // Once, on the main thread, inside build application; an error fails the build with
  // ShellError PluginInitialization(name, text).
  virtual std::expected<void, std::string> setup(const AppHandle& app) {
    (void)app;
    return {};
  }

  // Scripts the shell adds to every web view, after the builder's own.
  virtual std::vector<InitScript> init_scripts() const { return {}; }

  // A window was built (before it is first shown).
  virtual void on_window_created(const AppHandle& app, const Window& window) {
    (void)app;
    (void)window;
  }

  // Every run event, on the main thread, before the run-event handler.
  virtual void on_event(const AppHandle& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }

  // A page command addressed to this plug-in ("plugin:<name>|<command>"), already allowed by
  // the command authority. Return false for a command the plug-in does not know.
  virtual bool on_command(const AppHandle& app, const std::string& command,
                          const InvokeRequest& request, const InvokeResolver& resolve) {
    (void)app;
    (void)command;
    (void)request;
    (void)resolve;
    return false;
  }
};

}  // namespace kavuno::shell
