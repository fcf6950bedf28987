// The application menu and its event handler.
#pragma once

#include <expected>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace kavuno_desktop_lib {

// The menu builder, called once by the shell inside build application.
std::expected<kavuno::shell::Menu, kavuno::shell::ShellError> menu(
    const kavuno::shell::AppHandle& app);

// The menu-event handler.
void on_menu_event(const kavuno::shell::AppHandle& app, const kavuno::shell::MenuEvent& event);

}  // namespace kavuno_desktop_lib
