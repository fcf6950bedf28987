// The lifecycle handlers: setup, the main window's close, show_main, later launches, run events.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace kavuno_desktop_lib {

// Called once by the shell when the event loop is ready: starts the update task and opens the
// main window. An error is the main window's build error.
std::expected<void, std::string> setup_handler(kavuno::shell::App& app);

// The main window's event handler: a close request hides the window instead.
void main_window_event(const kavuno::shell::Window& window,
                       const kavuno::shell::WindowEvent& event);

// Brings the main window back: unminimize, show, focus (results ignored).
void show_main(const kavuno::shell::AppHandle& app);

// A later launch of the program (arguments and working directory are ignored).
void single_instance_callback(const kavuno::shell::AppHandle& app,
                              const std::vector<std::string>& args, const std::string& cwd);

// Every run event: reopen without a visible window shows the main window; exit installs a
// pending update.
void run_event_handler(const kavuno::shell::AppHandle& app, const kavuno::shell::RunEvent& event);

}  // namespace kavuno_desktop_lib
