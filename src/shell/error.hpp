// The shell's error value: a kind with its fields, shown two ways.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavuno::shell {

struct ShellError {
  enum class Kind {
    Runtime,               // the event loop or a system call failed (field: text)
    CreateWindow,          // a window or web view could not be made (field: text)
    WindowNotFound,        // no window with that label (field: label)
    WindowLabelTaken,      // a window with that label exists (field: label)
    PluginInitialization,  // a plug-in's set-up failed (fields: plug-in name, text)
    Setup,                 // the setup hook failed (field: its error text)
    Menu,                  // a menu could not be built or installed (field: text)
    EventLoopClosed,       // the event loop no longer takes work
    Webview,               // a web-view operation failed (field: text)
  };

  Kind kind;
  std::vector<std::string> fields;

  // The user-facing text, e.g. "error encountered during setup hook: boom".
  std::string display() const;
  // The diagnostic form: the kind with its fields, e.g. PluginInitialization("updater", "x").
  std::string diagnostic() const;
};

// A text as a diagnostic shows it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text);

inline ShellError make_error(ShellError::Kind kind, std::vector<std::string> fields = {}) {
  return ShellError{kind, std::move(fields)};
}

}  // namespace kavuno::shell
