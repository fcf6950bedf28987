// The window buttons the shell draws over the page's title band.
#include <string_view>
#include <utility>

#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

// With a zero-height client-side title bar the window manager draws no buttons, so the shell
// draws close, minimise and zoom at the inset.
constexpr int BUTTON_SIZE = 12;
constexpr int BUTTON_SPACING = 20;  // centre to centre, as the system's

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
  cairo_arc(cr, w / 2, h / 2, BUTTON_SIZE / 2.0 - 0.5, 0, 2 * G_PI);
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

}  // namespace

GtkWidget* make_buttons(GtkWindowImpl* w, LogicalPosition inset) {
  GtkWidget* layout = gtk_fixed_new();
  gtk_widget_set_halign(layout, GTK_ALIGN_START);
  gtk_widget_set_valign(layout, GTK_ALIGN_START);
  int i = 0;
  for (const ButtonSpec& spec : BUTTONS) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, BUTTON_SIZE, BUTTON_SIZE);
    g_signal_connect(area, "draw", G_CALLBACK(draw_button), const_cast<ButtonSpec*>(&spec));
    g_object_set_data(G_OBJECT(area), "kavuno-button", const_cast<char*>(spec.name));
    gtk_widget_set_name(area, spec.name);
    w->buttons_.push_back(area);
    // x at the inset, each next button one system spacing further; the inset's y is the
    // buttons' vertical centre, as the system keeps them inside a title area that tall.
    gtk_fixed_put(GTK_FIXED(layout), area, int(inset.x) + i * BUTTON_SPACING,
                  int(inset.y) - BUTTON_SIZE / 2);
    ++i;
  }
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
