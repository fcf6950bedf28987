// Test seams of the shell, used by the e2e launcher's hook only; the program never sets them.
#pragma once

#include <functional>
#include <string>

#include "shell/app.hpp"

namespace kavuno::shell::testing {

struct Observer {
  // Once the application is built (main thread).
  std::function<void(const AppHandle&)> on_built;
  // Every run event, after the run-event handler.
  std::function<void(const AppHandle&, const RunEvent&)> on_event;
  // Main-frame load of a web view: "started" / "finished", with the URL text.
  std::function<void(const std::string& label, const std::string& kind, const std::string& url)>
      on_load;
  std::function<void(const std::string& label, const std::string& title)> on_title;
};

// Installs the observer (before build application).
void set_observer(Observer observer);
const Observer* observer();

// Makes the next window creation fail with ShellError CreateWindow (the text given).
void fail_next_window(std::string text);

}  // namespace kavuno::shell::testing
