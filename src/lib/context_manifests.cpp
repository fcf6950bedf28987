/*
 * Builds the command permission manifests, one per plugin name, from lists of command names. For
 * each command make_manifest adds an allow and a deny permission whose identifiers are the command
 * with underscores turned to dashes, plus a default permission set naming the permissions a
 * manifest grants without further configuration. The "core" manifest has no commands of its own
 * and only lists strings for the other core manifests' defaults; "opener" gets one scoped
 * permission added by hand. page_command_name gives the name a page uses for a command of a
 * manifest.
 */
#include "lib/context_manifests.hpp"

#include <initializer_list>
#include <utility>

namespace kavuno_desktop_lib {
namespace {

using kavuno::shell::Manifest;
using kavuno::shell::Manifests;
using kavuno::shell::Permission;
using kavuno::shell::PermissionSet;
using kavuno::shell::ScopeValue;

using Names = std::initializer_list<std::string_view>;

// Turns "remove_at" into "remove-at"; only underscores change, so case and every other character
// stay.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Keyed by the permission's identifier, so a later permission with the same identifier replaces
// the earlier one.
void put(Manifest& m, Permission p) {
  // The key is copied first because p is moved into the map in the same call, and the order in
  // which that call's arguments are evaluated is unspecified.
  std::string key = p.identifier;
  m.permissions.insert_or_assign(std::move(key), std::move(p));
}

// Every command has exactly an allow and a deny permission named after it.
Manifest make_manifest(Names commands, Names default_members) {
  // The default set's members are stored as given and not checked against the permissions made
  // below, so a member may name a permission added afterwards or one in another manifest, as the
  // core manifest's members do.
  Manifest m;
  PermissionSet def;
  def.identifier = "default";
  // Each member becomes one entry of the set, in the order given; an empty list leaves the set
  // empty but still named "default".
  for (auto member : default_members) def.permissions.emplace_back(member);
  m.default_permission = std::move(def);
  // For "app_hide" this makes allow-app-hide with allow_commands {"app_hide"} and deny-app-hide
  // with deny_commands {"app_hide"}; the commands keep their underscores, only the identifiers are
  // dashed.
  for (auto command : commands) {
    Permission allow;
    allow.identifier = "allow-" + dashed(command);
    allow.allow_commands = {std::string(command)};
    put(m, std::move(allow));
    Permission deny;
    deny.identifier = "deny-" + dashed(command);
    deny.deny_commands = {std::string(command)};
    put(m, std::move(deny));
  }
  return m;
}

}  // namespace

// Drops a leading "core:" from the manifest name and joins the rest with the command:
// ("core:window", "close") gives "plugin:window|close", and ("opener", "open_url") gives
// "plugin:opener|open_url". Only one prefix is removed and the command is not dashed.
std::string page_command_name(std::string_view manifest, std::string_view command) {
  constexpr std::string_view core = "core:";
  if (manifest.starts_with(core)) manifest.remove_prefix(core.size());
  std::string out = "plugin:";
  out += manifest;
  out += '|';
  out += command;
  return out;
}

// Each manifest goes in with insert_or_assign, so a repeated name would keep only the last one
// built.
Manifests build_manifests() {
  Manifests all;

  // The core manifest grants nothing itself; its default set only lists the nine strings
  // core:<name>:default for the nine core:* manifests built below.
  all.insert_or_assign(
      "core",
      make_manifest({}, {"core:path:default", "core:event:default", "core:window:default",
                         "core:webview:default", "core:app:default", "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"}));

  // Of the sixteen app commands the default set allows eight: version, name, shell_version,
  // identifier, bundle_type, the two listener commands and supports_multiple_windows; the rest,
  // such as exit, app_hide, default_window_icon and the data store commands, are left out of it.
  all.insert_or_assign(
      "core:app",
      make_manifest({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                     "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                     "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                     "supports_multiple_windows", "shell_version", "version"},
                    {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                     "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                     "allow-supports-multiple-windows"}));

  // Every event command is in the default set.
  all.insert_or_assign("core:event", make_manifest({"emit", "emit_to", "listen", "unlisten"},
                                                   {"allow-listen", "allow-unlisten", "allow-emit",
                                                    "allow-emit-to"}));

  // The image default set covers all five commands, creating from bytes or a path as well as
  // reading rgba and size.
  all.insert_or_assign(
      "core:image", make_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                  {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                   "allow-size"}));

  // The menu default set names the allow permission of every one of the twenty-two menu commands,
  // the ones ending in _for_nsapp included.
  all.insert_or_assign("core:menu", make_manifest({"append",
                                                   "create_default",
                                                   "get",
                                                   "insert",
                                                   "is_checked",
                                                   "is_enabled",
                                                   "items",
                                                   "new",
                                                   "popup",
                                                   "prepend",
                                                   "remove",
                                                   "remove_at",
                                                   "set_accelerator",
                                                   "set_as_app_menu",
                                                   "set_as_help_menu_for_nsapp",
                                                   "set_as_window_menu",
                                                   "set_as_windows_menu_for_nsapp",
                                                   "set_checked",
                                                   "set_enabled",
                                                   "set_icon",
                                                   "set_text",
                                                   "text"},
                                                  {"allow-new",
                                                   "allow-append",
                                                   "allow-prepend",
                                                   "allow-insert",
                                                   "allow-remove",
                                                   "allow-remove-at",
                                                   "allow-items",
                                                   "allow-get",
                                                   "allow-popup",
                                                   "allow-create-default",
                                                   "allow-set-as-app-menu",
                                                   "allow-set-as-window-menu",
                                                   "allow-text",
                                                   "allow-set-text",
                                                   "allow-is-enabled",
                                                   "allow-set-enabled",
                                                   "allow-set-accelerator",
                                                   "allow-set-as-windows-menu-for-nsapp",
                                                   "allow-set-as-help-menu-for-nsapp",
                                                   "allow-is-checked",
                                                   "allow-set-checked",
                                                   "allow-set-icon"}));

  // All eight path commands are allowed by default.
  all.insert_or_assign(
      "core:path",
      make_manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                     "resolve", "resolve_directory"},
                    {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                     "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}));

  // Resources has the single command close, allowed by default.
  all.insert_or_assign("core:resources", make_manifest({"close"}, {"allow-close"}));

  // The tray default set likewise covers all twelve tray commands.
  all.insert_or_assign(
      "core:tray",
      make_manifest({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                    {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon",
                     "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
                     "allow-set-temp-dir-path", "allow-set-icon-as-template",
                     "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}));

  // Webview differs from the other large manifests: of eighteen commands only four are in the
  // default set, the position and size reads, listing all webviews and internal_toggle_devtools;
  // creating, closing, reparenting and setting webview properties are left out.
  all.insert_or_assign(
      "core:webview",
      make_manifest(
          {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
           "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
           "set_webview_background_color", "set_webview_focus", "set_webview_position",
           "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
           "webview_position", "webview_show", "webview_size"},
          {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
           "allow-internal-toggle-devtools"}));

  // The default set holds only allow permissions for reading state (is_*, positions, sizes,
  // monitors, title, theme and the like) plus allow-internal-toggle-maximize; no set_* command and
  // none of create, close, destroy, show or hide is in it.
  all.insert_or_assign(
      "core:window", make_manifest({"activity_name",
                                    "available_monitors",
                                    "center",
                                    "close",
                                    "create",
                                    "current_monitor",
                                    "cursor_position",
                                    "destroy",
                                    "get_all_windows",
                                    "hide",
                                    "inner_position",
                                    "inner_size",
                                    "internal_toggle_maximize",
                                    "is_always_on_top",
                                    "is_closable",
                                    "is_decorated",
                                    "is_enabled",
                                    "is_focused",
                                    "is_fullscreen",
                                    "is_maximizable",
                                    "is_maximized",
                                    "is_minimizable",
                                    "is_minimized",
                                    "is_resizable",
                                    "is_visible",
                                    "maximize",
                                    "minimize",
                                    "monitor_from_point",
                                    "outer_position",
                                    "outer_size",
                                    "primary_monitor",
                                    "request_user_attention",
                                    "scale_factor",
                                    "scene_identifier",
                                    "set_always_on_bottom",
                                    "set_always_on_top",
                                    "set_background_color",
                                    "set_badge_count",
                                    "set_badge_label",
                                    "set_closable",
                                    "set_content_protected",
                                    "set_cursor_grab",
                                    "set_cursor_icon",
                                    "set_cursor_position",
                                    "set_cursor_visible",
                                    "set_decorations",
                                    "set_effects",
                                    "set_enabled",
                                    "set_focus",
                                    "set_focusable",
                                    "set_fullscreen",
                                    "set_fullscreen_on_monitor",
                                    "set_icon",
                                    "set_ignore_cursor_events",
                                    "set_max_size",
                                    "set_maximizable",
                                    "set_min_size",
                                    "set_minimizable",
                                    "set_overlay_icon",
                                    "set_position",
                                    "set_progress_bar",
                                    "set_resizable",
                                    "set_shadow",
                                    "set_simple_fullscreen",
                                    "set_size",
                                    "set_size_constraints",
                                    "set_skip_taskbar",
                                    "set_theme",
                                    "set_title",
                                    "set_title_bar_style",
                                    "set_visible_on_all_workspaces",
                                    "show",
                                    "start_dragging",
                                    "start_resize_dragging",
                                    "theme",
                                    "title",
                                    "toggle_maximize",
                                    "unmaximize",
                                    "unminimize"},
                                   {"allow-get-all-windows",    "allow-scale-factor",
                                    "allow-inner-position",     "allow-outer-position",
                                    "allow-inner-size",         "allow-outer-size",
                                    "allow-is-fullscreen",      "allow-is-minimized",
                                    "allow-is-maximized",       "allow-is-focused",
                                    "allow-is-decorated",       "allow-is-resizable",
                                    "allow-is-maximizable",     "allow-is-minimizable",
                                    "allow-is-closable",        "allow-is-visible",
                                    "allow-is-enabled",         "allow-title",
                                    "allow-current-monitor",    "allow-primary-monitor",
                                    "allow-monitor-from-point", "allow-available-monitors",
                                    "allow-cursor-position",    "allow-theme",
                                    "allow-is-always-on-top",   "allow-activity-name",
                                    "allow-scene-identifier",   "allow-internal-toggle-maximize"}));

  // The log manifest has one command, also named log, allowed by default.
  all.insert_or_assign("log", make_manifest({"log"}, {"allow-log"}));

  // The opener default set names allow-default-urls, which make_manifest does not create; it is
  // added by put below, and open_path is not in the default set.
  Manifest opener =
      make_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                    {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  Permission default_urls;
  default_urls.identifier = "allow-default-urls";
  default_urls.allow_scope =
      std::vector<ScopeValue>{ScopeValue{{"url", "mailto:*"}}, ScopeValue{{"url", "tel:*"}},
                              ScopeValue{{"url", "http://*"}}, ScopeValue{{"url", "https://*"}}};
  // Its identifier matches no generated allow-* or deny-* name, so put adds it rather than
  // replacing one.
  put(opener, std::move(default_urls));
  all.insert_or_assign("opener", std::move(opener));

  // Every updater command, download_and_install included, is allowed by default.
  all.insert_or_assign("updater",
                       make_manifest({"check", "download", "download_and_install", "install"},
                                     {"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));

  // The window-state manifest likewise allows all three of its commands by default.
  all.insert_or_assign(
      "window-state",
      make_manifest({"filename", "restore_state", "save_window_state"},
                    {"allow-filename", "allow-restore-state", "allow-save-window-state"}));

  // The map is returned whole; build_context hands it to CommandAuthority together with the
  // resolved grants.
  return all;
}

}  // namespace kavuno_desktop_lib
