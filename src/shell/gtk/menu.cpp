// The application menu: a menu bar with its accelerators and the predefined items' actions.
#include <cctype>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

GtkWidget* make_menu_item(GtkState& st, const MenuEntry& entry, GtkAccelGroup* accel,
                          GtkWindowImpl* w);

void add_accel(GtkWidget* item, GtkAccelGroup* accel, guint key, GdkModifierType mods) {
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

// "CmdOrCtrl+R" and the like; Command means Ctrl here.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  mods = GdkModifierType(0);
  key = 0;
  while (!text.empty()) {
    auto plus = text.find('+');
    std::string part(text.substr(0, plus));
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    std::string lower = part;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
        lower == "control" || lower == "cmd" || lower == "command") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (lower == "shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (lower == "alt" || lower == "option") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (lower.size() == 1) {
      key = gdk_unicode_to_keyval(guint32(lower[0]));
    } else {
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol) return false;
    }
  }
  return key != 0;
}

struct PredefinedAction {
  GtkWindowImpl* window;
  PredefinedKind kind;
};

void run_predefined(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<PredefinedAction*>(data);
  GtkWindowImpl* w = action->window;
  auto editing = [&](const char* command) {
    if (w && w->view_) webkit_web_view_execute_editing_command(w->view_, command);
  };
  switch (action->kind) {
    case PredefinedKind::Quit:
      if (auto app = w ? w->app() : nullptr) app->terminate(0);
      break;
    case PredefinedKind::CloseWindow:
      (void)w->close();
      break;
    case PredefinedKind::Minimize:
      (void)w->minimize();
      break;
    case PredefinedKind::Maximize:
      w->is_maximized() ? (void)w->unmaximize() : (void)w->maximize();
      break;
    case PredefinedKind::Fullscreen:
      (void)w->set_fullscreen(!w->is_fullscreen());
      break;
    case PredefinedKind::Hide:
      (void)w->minimize();
      break;
    case PredefinedKind::ShowAll:
      (void)w->show();
      break;
    case PredefinedKind::Undo:
      editing(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case PredefinedKind::Redo:
      editing(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case PredefinedKind::Cut:
      editing(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedKind::Copy:
      editing(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedKind::Paste:
      editing(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedKind::SelectAll:
      editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedKind::About: {
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_window_set_transient_for(GTK_WINDOW(dialog), w ? w->window_ : nullptr);
      const char* about_name =
          static_cast<const char*>(g_object_get_data(G_OBJECT(w->window_), "kavuno-about"));
      if (about_name) gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about_name);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      break;
    }
    default:
      break;
  }
}

void on_custom_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavuno-id"));
  if (g_state && id) g_state->app.inner()->menu_event(id);
}

GtkWidget* make_menu_item(GtkState& st, const MenuEntry& entry, GtkAccelGroup* accel,
                          GtkWindowImpl* w) {
  if (auto* sub = std::get_if<Submenu>(&entry)) {
    GtkWidget* item = gtk_menu_item_new_with_label(sub->label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (auto& child : sub->items)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_menu_item(st, child, accel, w));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_widget_set_sensitive(item, sub->enabled);
    return item;
  }
  if (auto* custom = std::get_if<MenuItem>(&entry)) {
    GtkWidget* item = gtk_menu_item_new_with_label(custom->text.c_str());
    g_object_set_data_full(G_OBJECT(item), "kavuno-id", g_strdup(custom->id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_custom_item), nullptr);
    gtk_widget_set_sensitive(item, custom->enabled);
    guint key;
    GdkModifierType mods;
    if (custom->accelerator && parse_accelerator(*custom->accelerator, key, mods))
      add_accel(item, accel, key, mods);
    return item;
  }
  const auto& pre = std::get<PredefinedMenuItem>(entry);
  if (pre.kind == PredefinedKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(pre.text.c_str());
  auto* action = new PredefinedAction{w, pre.kind};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(run_predefined), action,
      [](gpointer data, GClosure*) { delete static_cast<PredefinedAction*>(data); },
      GConnectFlags(0));
  if (pre.kind == PredefinedKind::About && pre.about && pre.about->name)
    g_object_set_data_full(G_OBJECT(w->window_), "kavuno-about", g_strdup(pre.about->name->c_str()),
                           g_free);
  auto ctrl = GDK_CONTROL_MASK;
  switch (pre.kind) {
    case PredefinedKind::Quit:
      add_accel(item, accel, GDK_KEY_q, ctrl);
      break;
    case PredefinedKind::CloseWindow:
      add_accel(item, accel, GDK_KEY_w, ctrl);
      break;
    case PredefinedKind::Minimize:
      add_accel(item, accel, GDK_KEY_m, ctrl);
      break;
    case PredefinedKind::Hide:
      add_accel(item, accel, GDK_KEY_h, ctrl);
      break;
    case PredefinedKind::Fullscreen:
      add_accel(item, accel, GDK_KEY_f, GdkModifierType(ctrl | GDK_MOD1_MASK));
      break;
    case PredefinedKind::Services:
    case PredefinedKind::HideOthers:
      gtk_widget_set_sensitive(item, FALSE);
      break;
    default:
      break;  // editing shortcuts are the web view's own
  }
  return item;
}

}  // namespace

GtkWidget* make_menu_bar(GtkWindowImpl* w, const Menu& menu) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w->window_, accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.submenus)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_menu_item(*g_state, MenuEntry(sub), accel, w));
  g_object_unref(accel);
  return bar;
}

}  // namespace kavuno::shell::gtk
