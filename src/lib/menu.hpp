// The application menu, its event handler and reload.
#pragma once

#include <expected>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace kavuno_desktop_lib {

// The menu builder, called once by the shell inside build application: four submenus of
// predefined items and the one custom item, "reload". The first constructor error is returned.
std::expected<kavuno::shell::Menu, kavuno::shell::ShellError> menu(
    const kavuno::shell::AppHandle& app);

// The menu-event handler: exactly "reload" reloads; any other id does nothing.
void on_menu_event(const kavuno::shell::AppHandle& app, const kavuno::shell::MenuEvent& event);

// Reloads the main window: the app page in place; any other page through the app page, which
// probes the web origin and then returns to the URL carried in its fragment.
void reload(const kavuno::shell::AppHandle& app);

}  // namespace kavuno_desktop_lib
