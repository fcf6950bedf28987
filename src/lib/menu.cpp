/*
 * Builds the application menu from four constant row tables, one predefined item per row. The
 * single custom item, "reload", comes first in the view submenu. menu returns the first creation
 * error unchanged. Menu events route only the "reload" id to reload. reload either reloads the app
 * page in place or sends the main window to the app page with the current URL in its fragment.
 */
#include "lib/menu.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "lib/navigation.hpp"

namespace kavuno_desktop_lib {

namespace shell = kavuno::shell;
namespace klog = kavuno::base::log;
using shell::PredefinedKind;

namespace {

// One predefined item and its label; separators carry an empty label.
struct Row {
  PredefinedKind kind;
  std::string_view text;
};

// Row order is menu order, top to bottom.
constexpr Row APP_ROWS[] = {
    {PredefinedKind::About, "로미네에 관하여"}, {PredefinedKind::Separator, ""},
    {PredefinedKind::Services, "서비스"},       {PredefinedKind::Separator, ""},
    {PredefinedKind::Hide, "로미네 가리기"},    {PredefinedKind::HideOthers, "기타 가리기"},
    {PredefinedKind::ShowAll, "모두 보기"},     {PredefinedKind::Separator, ""},
    {PredefinedKind::Quit, "로미네 종료"},
};
constexpr Row EDIT_ROWS[] = {
    {PredefinedKind::Undo, "실행 취소"},      {PredefinedKind::Redo, "실행 복귀"},
    {PredefinedKind::Separator, ""},          {PredefinedKind::Cut, "오려두기"},
    {PredefinedKind::Copy, "복사하기"},       {PredefinedKind::Paste, "붙여넣기"},
    {PredefinedKind::SelectAll, "전체 선택"},
};
// After the custom item "새로 고침".
constexpr Row VIEW_ROWS[] = {
    {PredefinedKind::Separator, ""},
    {PredefinedKind::Fullscreen, "전체 화면 시작"},
};
constexpr Row WINDOW_ROWS[] = {
    {PredefinedKind::Minimize, "최소화"},
    {PredefinedKind::Maximize, "확대/축소"},
    {PredefinedKind::Separator, ""},
    {PredefinedKind::CloseWindow, "윈도우 닫기"},
};

// The About panel shows this name; everything else comes from the application.
shell::AboutMetadata about_metadata() {
  // Only the name is set; every other About field keeps its default.
  shell::AboutMetadata about;
  about.name = "로미네";
  return about;
}

// The submenu `label`: `items`, then one predefined item per row.
std::expected<shell::Submenu, shell::ShellError> submenu(const shell::AppHandle& app,
                                                         std::string_view label,
                                                         std::span<const Row> rows,
                                                         std::vector<shell::MenuEntry> items = {}) {
  // Rows are appended after the passed `items`, so the view submenu reads: reload, separator, full
  // screen.
  for (const Row& row : rows) {
    auto item =
        row.kind == PredefinedKind::About
            ? shell::create_predefined_item(app, row.kind, std::string(row.text), about_metadata())
            : shell::create_predefined_item(app, row.kind, std::string(row.text));
    // One failed item fails the whole submenu, and the items already created are destroyed with
    // the vector.
    if (!item) return std::unexpected(item.error());
    items.emplace_back(std::move(*item));
  }
  return shell::create_submenu(app, std::string(label), true, std::move(items));
}

}  // namespace

std::expected<shell::Menu, shell::ShellError> menu(const shell::AppHandle& app) {
  auto app_menu = submenu(app, "로미네", APP_ROWS);
  if (!app_menu) return std::unexpected(app_menu.error());
  auto edit = submenu(app, "편집", EDIT_ROWS);
  if (!edit) return std::unexpected(edit.error());
  // The id "reload" must match the comparison in on_menu_event; CmdOrCtrl+R is its accelerator.
  auto reload_item = shell::create_menu_item(app, "reload", "새로 고침", true, "CmdOrCtrl+R");
  if (!reload_item) return std::unexpected(reload_item.error());
  auto view = submenu(app, "보기", VIEW_ROWS, {std::move(*reload_item)});
  if (!view) return std::unexpected(view.error());
  auto window = submenu(app, "윈도우", WINDOW_ROWS);
  if (!window) return std::unexpected(window.error());
  // The submenus appear in this order: application, edit, view, window.
  return shell::create_menu(
      app, {std::move(*app_menu), std::move(*edit), std::move(*view), std::move(*window)});
}

void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  // The comparison is exact, so any other id is ignored.
  if (event.id == "reload") reload(app);
}

void reload(const shell::AppHandle& app) {
  auto window = app.get_window("main");
  // With no main window or no current URL there is nothing to reload, and nothing is logged.
  if (!window) return;
  auto url = window->url();
  if (!url) return;
  std::expected<void, shell::ShellError> done;
  // is_app_page compares only scheme, host and port, so any path on the asset site reloads in
  // place.
  if (is_app_page(app, *url)) {
    done = window->reload();
  } else {
    Url offline = app_page("index.html");
    offline.set_fragment(url->href());
    done = window->navigate(offline);
  }
  // A failure in either branch is only logged as a warning; the menu action has no other result.
  if (!done && klog::enabled())
    klog::record(klog::Level::Warn, "kavuno_desktop_lib", "kavuno_desktop_lib", "src/lib", 181,
                 "새로 고침 실패: {}", done.error().display());
}

}  // namespace kavuno_desktop_lib
