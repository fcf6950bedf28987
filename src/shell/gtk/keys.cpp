// Keys reach the page first, as in a browser: the window's accelerators and key bindings get
// only what the page leaves. Alt pressed and released alone, or F10, reveals the menu bar.
#include <array>

#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

struct KeyState {
  GtkWidget* bar = nullptr;
  // The Alt key pressed alone, until its release or any other press.
  guint16 alt_tap = 0;
  // Presses seen lately: the web view hands a key the page left back to the window a second
  // time, as the same event, once the page has answered, so later keys may come between.
  struct Press {
    guint32 time = 0;
    guint16 code = 0;
  };
  std::array<Press, 16> recent{};
  std::size_t next = 0;

  // True for a press this window has seen before; a new one is remembered.
  bool seen(const GdkEventKey* event) {
    for (const Press& p : recent)
      if (p.time == event->time && p.code == event->hardware_keycode) return true;
    recent[next++ % recent.size()] = {event->time, event->hardware_keycode};
    return false;
  }
};

bool is_alt(guint keyval) { return keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R; }

bool no_modifiers(const GdkEventKey* event) {
  return (event->state & gtk_accelerator_get_default_mod_mask()) == 0;
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* keys = static_cast<KeyState*>(data);
  auto* window = GTK_WINDOW(widget);
  if (!keys->seen(event))
    keys->alt_tap = is_alt(event->keyval) && no_modifiers(event) ? event->hardware_keycode : 0;

  // GtkWindow's own order is the reverse: accelerators first, so the page never saw them.
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  if (event->keyval == GDK_KEY_F10 && no_modifiers(event) && keys->bar) {
    reveal_menu_bar(keys->bar);
    return TRUE;
  }
  // The window's key bindings (focus moves and the like), skipping GtkWindow's handler, which
  // would offer the key to the page and the accelerators once more.
  auto* parent = GTK_WIDGET_CLASS(g_type_class_peek(g_type_parent(GTK_TYPE_WINDOW)));
  if (parent->key_press_event) parent->key_press_event(widget, event);
  return TRUE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* keys = static_cast<KeyState*>(data);
  if (keys->alt_tap && keys->alt_tap == event->hardware_keycode && keys->bar) {
    keys->alt_tap = 0;
    gtk_widget_get_visible(keys->bar) ? conceal_menu_bar(keys->bar) : reveal_menu_bar(keys->bar);
  }
  return FALSE;
}

// Alt with a click is no tap.
gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<KeyState*>(data)->alt_tap = 0;
  return FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* keys = static_cast<KeyState*>(data);
  keys->alt_tap = 0;
  // A bar left showing without an open menu goes with the focus; an open menu holds its own
  // grab and closes itself.
  if (!event->in && keys->bar && gtk_widget_get_visible(keys->bar) &&
      !gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(keys->bar)))
    conceal_menu_bar(keys->bar);
  return FALSE;
}

}  // namespace

void route_keys(GtkWindowImpl* w, GtkWidget* bar) {
  auto* keys = new KeyState{bar};
  g_object_set_data_full(G_OBJECT(w->window_), "kavuno-keys", keys,
                         [](gpointer data) { delete static_cast<KeyState*>(data); });
  g_signal_connect(w->window_, "key-press-event", G_CALLBACK(on_key_press), keys);
  g_signal_connect(w->window_, "key-release-event", G_CALLBACK(on_key_release), keys);
  g_signal_connect(w->window_, "focus-in-event", G_CALLBACK(on_focus_change), keys);
  g_signal_connect(w->window_, "focus-out-event", G_CALLBACK(on_focus_change), keys);
  if (w->view_) g_signal_connect(w->view_, "button-press-event", G_CALLBACK(on_button_press), keys);
}

}  // namespace kavuno::shell::gtk
