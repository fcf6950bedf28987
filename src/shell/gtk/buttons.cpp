// The window buttons the shell draws over the page's title band.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

// With a zero-height client-side title bar the window manager draws no buttons, so the shell
// draws close, minimise and zoom at the inset, in the page's pixels: the web view zooms pages by
// the desktop's text scale (Xft.dpi 144 draws a 32-pixel band 48 pixels tall), and the buttons
// follow, so they sit in the band as the page draws it.
constexpr double BUTTON_SIZE = 12;     // the drawn circle
constexpr double BUTTON_HEIGHT = 14;   // the system's button, which the title area holds
constexpr double BUTTON_SPACING = 20;  // left edge to left edge, as the system's

struct ButtonSpec {
  const char* name;
  Color color;
};
constexpr ButtonSpec BUTTONS[] = {
    {"close", {0xFF, 0x5F, 0x57, 0xFF}},
    {"minimize", {0xFE, 0xBC, 0x2E, 0xFF}},
    {"zoom", {0x28, 0xC8, 0x40, 0xFF}},
};

gboolean draw_button(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* spec = static_cast<const ButtonSpec*>(data);
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_arc(cr, w / 2, h / 2, std::min(w, h) / 2 - 0.5, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, spec->color.r / 255.0, spec->color.g / 255.0, spec->color.b / 255.0);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  return TRUE;
}

// The drawn button under (x, y) of the window, or nullptr.
const char* button_at(GtkWindowImpl* w, double x, double y) {
  for (GtkWidget* button : w->buttons_) {
    int bx = 0, by = 0;
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(w->window_), button, int(x), int(y), &bx, &by))
      continue;
    if (bx >= 0 && by >= 0 && bx < gtk_widget_get_allocated_width(button) &&
        by < gtk_widget_get_allocated_height(button))
      return static_cast<const char*>(g_object_get_data(G_OBJECT(button), "kavuno-button"));
  }
  return nullptr;
}

// Presses on the drawn buttons are taken before the web view below them sees them.
void on_buttons_pressed(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  w->pressed_button_ = button_at(w, x, y);
  if (w->pressed_button_) gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

void on_buttons_released(GtkGestureMultiPress*, gint, gdouble x, gdouble y, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  const char* pressed = std::exchange(w->pressed_button_, nullptr);
  if (!pressed || button_at(w, x, y) != pressed) return;
  std::string_view name = pressed;
  // Act as the system's buttons: close is a close request, minimise iconifies, zoom toggles.
  if (name == "close") {
    (void)w->close();
  } else if (name == "minimize") {
    (void)w->minimize();
  } else if (w->is_resizable()) {
    w->is_maximized() ? (void)w->unmaximize() : (void)w->maximize();
  }
}

// The page's zoom: the web view's own zoom level times the desktop's text scale, which the web
// view applies to every page (gtk-xft-dpi is in 1024ths of a dot per inch; 96 is scale 1).
double page_zoom(GtkWindowImpl* w) {
  int dpi = 0;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  double text_scale = dpi > 0 ? dpi / 1024.0 / 96.0 : 1.0;
  double level = w->view_ ? webkit_web_view_get_zoom_level(w->view_) : 1.0;
  return std::clamp(level * text_scale, 0.25, 8.0);
}

// x at the inset, each next button one system spacing further; the title area is as tall as the
// system's button plus the inset's y, and the buttons sit in its middle, as the system keeps them.
void place_buttons(GtkWindowImpl* w) {
  if (!w->buttons_layout_) return;
  double zoom = page_zoom(w);
  int size = int(std::lround(BUTTON_SIZE * zoom));
  double area = (BUTTON_HEIGHT + w->buttons_inset_.y) * zoom;
  int top = int(std::lround(area / 2 - size / 2.0));
  int i = 0;
  for (GtkWidget* button : w->buttons_) {
    gtk_widget_set_size_request(button, size, size);
    gtk_fixed_move(GTK_FIXED(w->buttons_layout_), button,
                   int(std::lround((w->buttons_inset_.x + i * BUTTON_SPACING) * zoom)), top);
    ++i;
  }
}

void on_zoom_changed(GObject*, GParamSpec*, gpointer data) {
  place_buttons(static_cast<GtkWindowImpl*>(data));
}

void on_text_scale_changed(GObject*, GParamSpec*, gpointer layout) {
  place_buttons(static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(layout), "kavuno-window")));
}

}  // namespace

GtkWidget* make_buttons(GtkWindowImpl* w, LogicalPosition inset) {
  GtkWidget* layout = gtk_fixed_new();
  gtk_widget_set_halign(layout, GTK_ALIGN_START);
  gtk_widget_set_valign(layout, GTK_ALIGN_START);
  w->buttons_layout_ = layout;
  w->buttons_inset_ = inset;
  for (const ButtonSpec& spec : BUTTONS) {
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(draw_button), const_cast<ButtonSpec*>(&spec));
    g_object_set_data(G_OBJECT(area), "kavuno-button", const_cast<char*>(spec.name));
    gtk_widget_set_name(area, spec.name);
    w->buttons_.push_back(area);
    gtk_fixed_put(GTK_FIXED(layout), area, 0, 0);
  }
  place_buttons(w);
  // Placed again when the desktop's text scale or the page zoom changes; the connections end
  // with the buttons.
  g_object_set_data(G_OBJECT(layout), "kavuno-window", w);
  g_signal_connect_object(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                          G_CALLBACK(on_text_scale_changed), layout, GConnectFlags(0));
  if (w->view_) g_signal_connect(w->view_, "notify::zoom-level", G_CALLBACK(on_zoom_changed), w);
  GtkGesture* gesture = gtk_gesture_multi_press_new(GTK_WIDGET(w->window_));
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), 1);
  g_signal_connect(gesture, "pressed", G_CALLBACK(on_buttons_pressed), w);
  g_signal_connect(gesture, "released", G_CALLBACK(on_buttons_released), w);
  // The gesture lives as long as the window.
  g_object_set_data_full(G_OBJECT(w->window_), "kavuno-buttons-gesture", gesture, g_object_unref);
  return layout;
}

}  // namespace kavuno::shell::gtk
