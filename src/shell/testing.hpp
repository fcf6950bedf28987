// Test seams of the shell. The shell reads them through `observer` and `take_window_failure`,
// whose definitions in the program (testing.cpp) have nothing to give. The e2e launcher links
// tests/e2e/harness/seams.cpp in their place, which alone defines the setters.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // A web view's context menu as it is shown: its items' actions ("copy", "separator", ...).
  std::function<void(const std::string& label, const std::vector<std::string>& items)>
      on_context_menu;
};

const Observer* observer();
// The text the next window creation fails with (ShellError CreateWindow), once.
std::optional<std::string> take_window_failure();

// A window's menu bar as the toolkit shows it (main thread; the GTK backend answers).
struct MenuBarItem {
  std::string label;  // empty for a separator
  bool separator = false;
  bool sensitive = true;
  std::string shortcut;  // the toolkit's label of the accelerator, e.g. "Ctrl+R"
  std::vector<MenuBarItem> items;
};
struct MenuBarView {
  bool visible = false;
  std::vector<MenuBarItem> menus;
};
std::optional<MenuBarView> menu_bar(const std::string& window_label);
// Chooses the first item labelled `item_label` in the window's menu bar, as a click on it would,
// whether or not the window is shown; false when there is none (main thread).
bool activate_menu_item(const std::string& window_label, const std::string& item_label);

// JavaScript virtual machines made in this process since this was first called (main thread; the
// GTK backend counts them).
std::size_t javascript_vms_made();

// Test builds alone: installs the observer (before build application).
void set_observer(Observer observer);
// Test builds alone: makes the next window creation fail with `text`.
void fail_next_window(std::string text);

}  // namespace kavuno::shell::testing
