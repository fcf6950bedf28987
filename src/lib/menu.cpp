#include "lib/menu.hpp"

namespace kavuno_desktop_lib {

std::expected<kavuno::shell::Menu, kavuno::shell::ShellError> menu(
    const kavuno::shell::AppHandle&) {
  return kavuno::shell::Menu{};
}

void on_menu_event(const kavuno::shell::AppHandle&, const kavuno::shell::MenuEvent&) {}

}  // namespace kavuno_desktop_lib
