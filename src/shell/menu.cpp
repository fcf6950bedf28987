/*
 * Builds menu values (predefined items, custom items, submenus and whole menus) and hands each
 * back only when the call is made on the application's main thread. Every constructor moves its
 * arguments into the aggregate and passes the result through one helper. That helper asks the app
 * handle which thread it is on and otherwise returns a Menu-kind ShellError.
 */
#include "shell/menu.hpp"

#include "shell/app.hpp"

namespace kavuno::shell {
namespace {

// `value` on the main thread; off it, the error.
template <class T>
std::expected<T, ShellError> made(const AppHandle& app, T value) {
  // The value is built before this check, so on failure the arguments the caller moved in are
  // consumed and dropped along with it.
  if (!app.on_main_thread())
    return std::unexpected(
        make_error(ShellError::Kind::Menu, {"menus are built on the main thread"}));
  return value;
}

}  // namespace

std::expected<PredefinedMenuItem, ShellError> create_predefined_item(
    const AppHandle& app, PredefinedKind kind, std::string text,
    std::optional<AboutMetadata> about) {
  return made(app, PredefinedMenuItem{kind, std::move(text), std::move(about)});
}

std::expected<MenuItem, ShellError> create_menu_item(const AppHandle& app, std::string id,
                                                     std::string text, bool enabled,
                                                     std::optional<std::string> accelerator) {
  return made(app, MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)});
}

std::expected<Submenu, ShellError> create_submenu(const AppHandle& app, std::string label,
                                                  bool enabled, std::vector<MenuEntry> items) {
  return made(app, Submenu{std::move(label), enabled, std::move(items)});
}

std::expected<Menu, ShellError> create_menu(const AppHandle& app, std::vector<Submenu> submenus) {
  return made(app, Menu{std::move(submenus)});
}

}  // namespace kavuno::shell
