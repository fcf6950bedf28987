// Menu types: a menu of submenus holding predefined items, custom items and separators.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/error.hpp"

namespace kavuno::shell {

class AppHandle;

// Metadata of the predefined About item; every field optional.
struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> short_version;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> comments;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> website;
  std::optional<std::string> website_label;
  std::optional<std::string> credits;
  std::optional<std::vector<std::uint8_t>> icon;  // RGBA
  friend bool operator==(const AboutMetadata&, const AboutMetadata&) = default;
};

// Items whose action the system carries out; choosing one raises no menu event.
enum class PredefinedKind {
  Separator,
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct PredefinedMenuItem {
  PredefinedKind kind = PredefinedKind::Separator;
  std::string text;  // empty for a separator
  std::optional<AboutMetadata> about;
};

// A custom item; choosing it raises a menu event with its id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+R"
};

struct Submenu;
using MenuEntry = std::variant<PredefinedMenuItem, MenuItem, Submenu>;

struct Submenu {
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// The menu event: the chosen custom item's id.
struct MenuEvent {
  std::string id;
};

// Constructors. Menus belong to the toolkit, so each one fails off the main thread.
std::expected<PredefinedMenuItem, ShellError> create_predefined_item(
    const AppHandle& app, PredefinedKind kind, std::string text = {},
    std::optional<AboutMetadata> about = std::nullopt);
std::expected<MenuItem, ShellError> create_menu_item(const AppHandle& app, std::string id,
                                                     std::string text, bool enabled,
                                                     std::optional<std::string> accelerator);
std::expected<Submenu, ShellError> create_submenu(const AppHandle& app, std::string label,
                                                  bool enabled, std::vector<MenuEntry> items);
std::expected<Menu, ShellError> create_menu(const AppHandle& app, std::vector<Submenu> submenus);

}  // namespace kavuno::shell
