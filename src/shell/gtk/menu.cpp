// The application menu: a menu bar, hidden until asked for, with its accelerators and the
// predefined items' actions.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/context.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/testing.hpp"

namespace kavuno::shell::gtk {
namespace {

// A key value and modifier mask in the form gtk_widget_add_accelerator takes.
struct Shortcut {
  guint key;
  GdkModifierType mods;
};

// Lowercases byte by byte, for ASCII only; each byte goes through unsigned char so that a byte
// above 127 never reaches std::tolower as a negative value.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The standard shortcuts, Command as Ctrl, Option as Alt, Control+Command+F as F11.
std::optional<Shortcut> standard_shortcut(PredefinedKind kind) {
  constexpr auto ctrl = GDK_CONTROL_MASK;
  switch (kind) {
    case PredefinedKind::Hide:
      return Shortcut{GDK_KEY_h, ctrl};
    case PredefinedKind::HideOthers:
      return Shortcut{GDK_KEY_h, GdkModifierType(ctrl | GDK_MOD1_MASK)};
    case PredefinedKind::Quit:
      return Shortcut{GDK_KEY_q, ctrl};
    case PredefinedKind::Undo:
      return Shortcut{GDK_KEY_z, ctrl};
    case PredefinedKind::Redo:
      return Shortcut{GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case PredefinedKind::Cut:
      return Shortcut{GDK_KEY_x, ctrl};
    case PredefinedKind::Copy:
      return Shortcut{GDK_KEY_c, ctrl};
    case PredefinedKind::Paste:
      return Shortcut{GDK_KEY_v, ctrl};
    case PredefinedKind::SelectAll:
      return Shortcut{GDK_KEY_a, ctrl};
    case PredefinedKind::Fullscreen:
      return Shortcut{GDK_KEY_F11, GdkModifierType(0)};
    case PredefinedKind::Minimize:
      return Shortcut{GDK_KEY_m, ctrl};
    case PredefinedKind::CloseWindow:
      return Shortcut{GDK_KEY_w, ctrl};
    // Kinds with no standard shortcut here, such as About, ShowAll, Maximize and Separator, get no
    // accelerator from make_entry.
    default:
      return std::nullopt;
  }
}

// One is made on the heap for each predefined item in make_entry and is deleted when that item's
// activate closure is destroyed; it holds its own copy of the About metadata.
struct PredefinedAction {
  GtkWindowImpl* window;
  PredefinedKind kind;
  AboutMetadata about;
};

// The About dialog's logo: a large icon (the smallest of at least 128 pixels), as the system's
// About panel shows it, rather than the 32-pixel default window icon scaled up.
const Image& about_logo(const Context& context) {
  if (context.app_icon) return *context.app_icon;
  const Image* best = nullptr;
  for (const Image& image : context.window_icons) {
    // With icons of 16, 32, 256 and 128 pixels: 16 is taken first, then 32 (larger while under
    // 128), then 256, then 128 (at least 128 and smaller than 256). The result is 128. If every
    // icon is under 128, the largest one wins.
    if (!best || (best->width < 128 && image.width > best->width) ||
        (image.width >= 128 && image.width < best->width))
      best = &image;
  }
  return best ? *best : context.default_window_icon;
}

// GTK's About dialog; what the metadata leaves out comes from the application context. Shown
// without a nested main loop, so the program goes on while it is open.
void show_about(GtkWindowImpl* w, const AboutMetadata& about) {
  const Context& context = g_state->app.context();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
  gtk_about_dialog_set_program_name(dialog,
                                    about.name.value_or(context.config.product_name).c_str());
  // The version comes from the metadata's version first, then its short version, then the
  // configured version.
  gtk_about_dialog_set_version(
      dialog, about.version.value_or(about.short_version.value_or(context.config.version)).c_str());
  if (about.comments) gtk_about_dialog_set_comments(dialog, about.comments->c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(dialog, about.copyright->c_str());
  if (about.license) gtk_about_dialog_set_license(dialog, about.license->c_str());
  if (about.website) gtk_about_dialog_set_website(dialog, about.website->c_str());
  if (about.website_label) gtk_about_dialog_set_website_label(dialog, about.website_label->c_str());
  if (about.authors) {
    // GTK reads the authors as a nullptr-terminated array of C strings, so a nullptr closes the
    // list; the pointers refer into about.authors and are only used during the call.
    std::vector<const char*> authors;
    for (const auto& author : *about.authors) authors.push_back(author.c_str());
    authors.push_back(nullptr);
    gtk_about_dialog_set_authors(dialog, authors.data());
  }
  // The dialog keeps its own reference to the logo, so the one returned by pixbuf_of is dropped
  // here; if there is no image, the dialog keeps no logo.
  if (GdkPixbuf* logo = pixbuf_of(about_logo(context))) {
    gtk_about_dialog_set_logo(dialog, logo);
    g_object_unref(logo);
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), w->window_);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The dialog is destroyed along with the window it belongs to, so it never outlives its parent.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Any response, including closing the dialog, destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(GTK_WIDGET(dialog));
}

// Hide and Show All act on every window of the application. This desktop cannot hide an
// application, and a hidden window would leave the task list with nothing there to bring it back:
// Hide minimises the windows that are open, which stay in the task list, and Show All brings back
// those that Hide minimised. A window the user minimised or closed stays as it was, as it does
// when an application is unhidden.
void show_all_windows(GtkWindowImpl* w, bool show) {
  auto app = w->app();
  if (!app) return;
  // The list is copied under the lock, so the calls below that minimize, unminimize and focus
  // windows run without holding windows_mutex.
  std::vector<std::shared_ptr<WindowImpl>> windows;
  {
    std::lock_guard lock(app->windows_mutex);
    windows = app->windows;
  }
  for (auto& window : windows) {
    // Windows from another backend, and windows whose GTK window is gone, are skipped.
    auto* impl = dynamic_cast<GtkWindowImpl*>(window.get());
    if (!impl || !impl->window_) continue;
    // If window A is open and window B was minimised by the user, Hide flags and minimises A and
    // leaves B alone. Show All then clears A's flag, restores A and focuses it; B stays minimised
    // because it was never flagged.
    if (!show && impl->is_visible() && !impl->is_minimized()) {
      impl->minimized_by_hide_ = true;
      (void)impl->minimize();
    } else if (show && std::exchange(impl->minimized_by_hide_, false)) {
      (void)impl->unminimize();
      (void)impl->set_focus();
    }
  }
}

void run_predefined(GtkMenuItem*, gpointer data) {
  const auto* action = static_cast<const PredefinedAction*>(data);
  GtkWindowImpl* w = action->window;
  // The action outlives nothing useful once the window is destroyed, so it does nothing then.
  if (!w->window_) return;
  // Editing commands go to the web view; without a view they do nothing.
  auto editing = [&](const char* command) {
    if (w->view_) webkit_web_view_execute_editing_command(w->view_, command);
  };
  switch (action->kind) {
    case PredefinedKind::About:
      return show_about(w, action->about);
    case PredefinedKind::Hide:
      return show_all_windows(w, false);
    case PredefinedKind::ShowAll:
      return show_all_windows(w, true);
    case PredefinedKind::Quit:
      // Quit ends the application with exit code 0.
      if (auto app = w->app()) app->terminate(0);
      return;
    case PredefinedKind::Undo:
      return editing(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedKind::Redo:
      return editing(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedKind::Cut:
      return editing(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedKind::Copy:
      return editing(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedKind::Paste:
      return editing(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedKind::SelectAll:
      return editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedKind::Fullscreen:
      (void)w->set_fullscreen(!w->is_fullscreen());
      return;
    case PredefinedKind::Minimize:
      (void)w->minimize();
      return;
    case PredefinedKind::Maximize:
      (void)(w->is_maximized() ? w->unmaximize() : w->maximize());
      return;
    case PredefinedKind::CloseWindow:
      (void)w->close();
      return;
    default:
      return;
  }
}

// Reports the item's id, set by make_entry, to the application's menu_event; an item with no id
// reports nothing.
void on_custom_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavuno-id"));
  if (g_state && id) g_state->app.inner()->menu_event(id);
}

// GTK_ACCEL_VISIBLE makes the shortcut's label appear beside the item.
void add_shortcut(GtkWidget* item, GtkAccelGroup* accel, Shortcut shortcut) {
  gtk_widget_add_accelerator(item, "activate", accel, shortcut.key, shortcut.mods,
                             GTK_ACCEL_VISIBLE);
}

// Declared ahead because make_entry and make_submenu call each other for nested submenus.
GtkWidget* make_entry(const MenuEntry& entry, GtkAccelGroup* accel, GtkWindowImpl* w);

GtkWidget* make_submenu(const Submenu& sub, GtkAccelGroup* accel, GtkWindowImpl* w) {
  GtkWidget* item = gtk_menu_item_new_with_label(sub.label.c_str());
  GtkWidget* menu = gtk_menu_new();
  // Every submenu shares the window's accel group, so its items' shortcuts work.
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const auto& child : sub.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_entry(child, accel, w));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  // A disabled submenu item greys out the whole submenu beneath it.
  gtk_widget_set_sensitive(item, sub.enabled);
  return item;
}

GtkWidget* make_entry(const MenuEntry& entry, GtkAccelGroup* accel, GtkWindowImpl* w) {
  if (const auto* sub = std::get_if<Submenu>(&entry)) return make_submenu(*sub, accel, w);
  if (const auto* custom = std::get_if<MenuItem>(&entry)) {
    GtkWidget* item = gtk_menu_item_new_with_label(custom->text.c_str());
    // The id is copied onto the item and freed with it, so the item does not depend on the
    // MenuItem's lifetime.
    g_object_set_data_full(G_OBJECT(item), "kavuno-id", g_strdup(custom->id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_custom_item), nullptr);
    gtk_widget_set_sensitive(item, custom->enabled);
    if (custom->accelerator) {
      // An accelerator string that does not parse is dropped; the item is still made, just without
      // a shortcut.
      if (auto shortcut = parse_accelerator(*custom->accelerator))
        add_shortcut(item, accel, {shortcut->first, shortcut->second});
    }
    return item;
  }
  // Anything that is neither a Submenu nor a MenuItem is read as a PredefinedMenuItem.
  const auto& pre = std::get<PredefinedMenuItem>(entry);
  if (pre.kind == PredefinedKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(pre.text.c_str());
  // Missing About metadata becomes empty metadata, so show_about falls back to the application
  // context for every field.
  auto* action = new PredefinedAction{w, pre.kind, pre.about.value_or(AboutMetadata{})};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(run_predefined), action,
      [](gpointer data, GClosure*) { delete static_cast<PredefinedAction*>(data); },
      GConnectFlags(0));
  if (auto shortcut = standard_shortcut(pre.kind)) add_shortcut(item, accel, *shortcut);
  // This desktop has no Services menu and no other applications to hide.
  if (pre.kind == PredefinedKind::Services || pre.kind == PredefinedKind::HideOthers)
    gtk_widget_set_sensitive(item, FALSE);
  return item;
}

// The accelerators act while the bar is hidden: GTK would ask that every ancestor be mapped.
gboolean can_activate_accel(GtkWidget*, guint, gpointer) { return TRUE; }

// When the bar gives up the keyboard, for example after a menu closes, it hides again, so it is
// only visible while in use.
void on_deactivate(GtkMenuShell* bar, gpointer) { gtk_widget_hide(GTK_WIDGET(bar)); }

}  // namespace

// Parses text of the form "Mod+Mod+Key", with modifier names matched without regard to case. For
// "CmdOrCtrl+Shift+Z": "CmdOrCtrl" adds Control, "Shift" adds Shift, and "Z" becomes the lowercase
// z key value, giving (z, Control|Shift). An empty string, a trailing "+" as in "Ctrl+", or an
// unknown name gives nullopt.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text) {
  auto mods = GdkModifierType(0);
  guint key = 0;
  while (!text.empty()) {
    auto plus = text.find('+', 1);  // "Ctrl++" names the plus key
    std::string part(text.substr(0, plus));
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    std::string name = lower(part);
    if (key != 0) return std::nullopt;  // the key comes last
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "cmd" || name == "command" ||
        name == "ctrl" || name == "control") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (name == "shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (name == "alt" || name == "option") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (name == "super" || name == "meta") {
      mods = GdkModifierType(mods | GDK_SUPER_MASK);
    } else if (name.size() == 1) {
      key = gdk_unicode_to_keyval(guint32(static_cast<unsigned char>(name[0])));
    } else {
      // The name is first looked up as written, since GDK key names are case-sensitive (for
      // example "Page_Up"), and then in lowercase. Both GDK_KEY_VoidSymbol and 0 count as unknown.
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) key = gdk_keyval_from_name(name.c_str());
      if (key == GDK_KEY_VoidSymbol) key = 0;
      if (key == 0) return std::nullopt;
    }
  }
  // gtk_accelerator_valid rejects combinations GTK will not bind, such as a bare modifier key.
  if (key == 0 || !gtk_accelerator_valid(key, mods)) return std::nullopt;
  return std::pair{key, mods};
}

GtkWidget* make_menu_bar(GtkWindowImpl* w, const Menu& menu) {
  // There is one accel group per bar, attached to the window. The window keeps a reference to it,
  // so the unref below leaves the window as its only owner.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w->window_, accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.submenus)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(sub, accel, w));
  g_object_unref(accel);
  g_signal_connect(bar, "can-activate-accel", G_CALLBACK(can_activate_accel), nullptr);
  g_signal_connect(bar, "deactivate", G_CALLBACK(on_deactivate), nullptr);
  // Hidden, with its items shown: an accelerator acts only through a visible item.
  gtk_widget_show_all(bar);
  gtk_widget_hide(bar);
  // Because the bar is set to no-show-all, a later gtk_widget_show_all on the window will not
  // reveal it.
  gtk_widget_set_no_show_all(bar, TRUE);
  // Stored on the window so the testing functions below can find the bar through menu_bar_of.
  g_object_set_data(G_OBJECT(w->window_), "kavuno-menu-bar", bar);
  // Key routing must be set up after the bar exists, because Alt taps and F10 reveal this very
  // bar.
  route_keys(w, bar);
  return bar;
}

void reveal_menu_bar(GtkWidget* bar) {
  gtk_widget_show(bar);
  // Lay the bar out now, so its first menu opens beneath it.
  gtk_container_check_resize(GTK_CONTAINER(gtk_widget_get_toplevel(bar)));
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  // As the item's mnemonic would: the bar takes the keyboard and its first menu opens.
  if (items) gtk_widget_mnemonic_activate(GTK_WIDGET(items->data), FALSE);
  g_list_free(items);
}

// Closes any open menu before hiding the bar; deactivating also fires on_deactivate, which hides
// the bar as well.
void conceal_menu_bar(GtkWidget* bar) {
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
  gtk_widget_hide(bar);
}

}  // namespace kavuno::shell::gtk

namespace kavuno::shell::testing {
namespace {

// For each accelerator closure on the item, searches its group for the key bound to that same
// closure and returns the label of the first one found. An item with no shortcut gives an empty
// string.
std::string shortcut_label(GtkWidget* item) {
  std::string label;
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* l = closures; l && label.empty(); l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    GtkAccelKey* key =
        group ? gtk_accel_group_find(
                    group,
                    [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; },
                    closure)
              : nullptr;
    if (key) {
      gchar* text = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
      label = text;
      g_free(text);
    }
  }
  g_list_free(closures);
  return label;
}

// Builds the tree recursively. Separators get no label or shortcut, and a submenu's children
// become nested items.
MenuBarItem describe(GtkWidget* widget) {
  MenuBarItem item;
  item.separator = GTK_IS_SEPARATOR_MENU_ITEM(widget);
  item.sensitive = gtk_widget_get_sensitive(widget);
  if (!item.separator) {
    item.label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    item.shortcut = shortcut_label(widget);
  }
  if (GtkWidget* menu =
          GTK_IS_MENU_ITEM(widget) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)) : nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) item.items.push_back(describe(GTK_WIDGET(l->data)));
    g_list_free(children);
  }
  return item;
}

// Returns null when there is no GTK state, when the window is unknown, not a GTK window or already
// destroyed, or when no bar was stored on it.
GtkWidget* menu_bar_of(const std::string& window_label) {
  if (!gtk::g_state) return nullptr;
  auto window = gtk::g_state->app.get_window(window_label);
  if (!window) return nullptr;
  auto* impl = dynamic_cast<gtk::GtkWindowImpl*>(window->impl().get());
  if (!impl || !impl->window_) return nullptr;
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(impl->window_), "kavuno-menu-bar"));
}

// Searches depth-first in menu order, skipping separators, and descends into the submenu of any
// item whose label does not match. The first match wins, so a label used twice resolves to the
// earlier one.
GtkWidget* find_item(GtkWidget* shell, const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(widget) || GTK_IS_SEPARATOR_MENU_ITEM(widget)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && label == text) {
      found = widget;
    } else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      found = find_item(sub, label);
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace

// Returns false when the window has no bar or no item has that label; otherwise it emits the
// item's activate signal directly, whether or not the bar is visible.
bool activate_menu_item(const std::string& window_label, const std::string& item_label) {
  GtkWidget* bar = menu_bar_of(window_label);
  GtkWidget* item = bar ? find_item(bar, item_label) : nullptr;
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

// Returns nullopt for a window with no bar; otherwise it returns the bar's visibility and a
// description of each top-level menu.
std::optional<MenuBarView> menu_bar(const std::string& window_label) {
  GtkWidget* bar = menu_bar_of(window_label);
  if (!bar) return std::nullopt;
  MenuBarView view;
  view.visible = gtk_widget_get_visible(bar);
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = children; l; l = l->next) view.menus.push_back(describe(GTK_WIDGET(l->data)));
  g_list_free(children);
  return view;
}

}  // namespace kavuno::shell::testing
