// The top-level window: its state, its events, and how it is put together.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include <gdk/gdkx.h>

#include <fmt/format.h>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/fatal.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

std::string css_color(Color c) {
  return fmt::format("rgba({},{},{},{})", c.r, c.g, c.b, c.a / 255.0);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  window_event::CloseRequested request;
  w->emit(request);
  return request.api.prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->emit(window_event::Destroyed{});
}

void emit_geometry(GtkWindowImpl* w) {
  PhysicalPosition position = w->outer_position();
  PhysicalSize size = w->inner_size();
  if (position != w->last_position_) {
    w->last_position_ = position;
    w->emit(window_event::Moved{position});
  }
  if (size != w->last_size_) {
    w->last_size_ = size;
    w->emit(window_event::Resized{size});
  }
}

}  // namespace

GdkPixbuf* pixbuf_of(const Image& image) {
  if (!image.width || image.rgba.size() < std::size_t(image.width) * image.height * 4)
    return nullptr;
  return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                  int(image.height), int(image.width * 4), nullptr, nullptr);
}

void flush_geometry(GtkWindowImpl* w) {
  if (!w->configure_pending_ || !w->window_) return;
  w->configure_pending_ = false;
  emit_geometry(w);
}

namespace {

// A burst of configure events (placing a new window, a drag) ends in one move and one resize:
// while a window is being placed, it sits for a moment where the window manager put its frame
// first, which is no place of the user's.
constexpr guint CONFIGURE_SETTLE_MS = 60;

// Calls `fn` on the main loop after `ms`, unless the window is gone by then.
void after(GtkWindowImpl* w, guint ms, void (*fn)(GtkWindowImpl*)) {
  struct Timer {
    std::weak_ptr<GtkWindowImpl> window;
    void (*fn)(GtkWindowImpl*);
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* timer = static_cast<Timer*>(data);
        // No exception of a listener's crosses GLib's frames.
        try {
          if (auto w = timer->window.lock()) timer->fn(w.get());
        } catch (const std::exception& e) {
          fatal(e.what());
        } catch (...) {
          fatal("a window event listener threw");
        }
        return G_SOURCE_REMOVE;
      },
      new Timer{w->weak_from_this(), fn}, [](gpointer data) { delete static_cast<Timer*>(data); });
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  if (w->configure_pending_) return FALSE;
  w->configure_pending_ = true;
  after(w, CONFIGURE_SETTLE_MS, flush_geometry);
  return FALSE;
}

// The window manager places a window as it maps it (position, size, maximised, full screen, all
// at once), so what arrives within a settle period of the map is the placement.
void settle(GtkWindowImpl* w) {
  w->settle_armed_ = false;
  if (!w->window_) return;
  flush_geometry(w);
  auto done = std::exchange(w->on_settled_, {});
  for (auto& f : done) f();
}

void arm_settle(GtkWindowImpl* w) {
  if (w->settle_armed_ || w->on_settled_.empty()) return;
  w->settle_armed_ = true;
  after(w, CONFIGURE_SETTLE_MS, settle);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  arm_settle(static_cast<GtkWindowImpl*>(data));
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->emit(window_event::Focused{event->in != 0});
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  auto state = event->new_window_state;
  // A window manager drops the state of a withdrawn (hidden) window; it still counts.
  if (state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
  w->minimized_ = state & GDK_WINDOW_STATE_ICONIFIED;
  // Brought back some other way (the task list, a later launch): no longer Hide's.
  if (!w->minimized_ && (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED))
    w->minimized_by_hide_ = false;
  w->maximized_ = state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen_ = state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

}  // namespace

Expected GtkWindowImpl::show() {
  if (hidden_position_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) {
    double s = scale();
    gtk_window_move(window_, int(hidden_position_->x / s), int(hidden_position_->y / s));
  }
  hidden_position_.reset();
  hidden_size_.reset();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}
Expected GtkWindowImpl::hide() {
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
    hidden_position_ = outer_position();
    hidden_size_ = inner_size();
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}
Expected GtkWindowImpl::minimize() {
  gtk_window_iconify(window_);
  return {};
}
Expected GtkWindowImpl::unminimize() {
  gtk_window_deiconify(window_);
  return {};
}
Expected GtkWindowImpl::maximize() {
  gtk_window_maximize(window_);
  return {};
}
Expected GtkWindowImpl::unmaximize() {
  gtk_window_unmaximize(window_);
  return {};
}
Expected GtkWindowImpl::set_focus() {
  // A later launch is a fresh user action: present with the X server's time of now, which window
  // managers' focus-stealing prevention lets raise the window (GDK_CURRENT_TIME would stand for
  // this program's last user input, which may be long ago).
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window_, time);
  return {};
}
Expected GtkWindowImpl::set_fullscreen(bool on) {
  on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
  return {};
}
Expected GtkWindowImpl::close() {
  // The same road as the window manager's close: a close request that listeners may prevent.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  event->any.window = gdk ? GDK_WINDOW(g_object_ref(gdk)) : nullptr;
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
  return {};
}
Expected GtkWindowImpl::start_dragging() {
  // Only from the press the page is handling, while its button is still down: a move begun after
  // the release would follow the pointer until the next click.
  if (press_button_ < 1 || press_button_ > 5) return {};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return {};
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  if (!(mask & (GDK_BUTTON1_MASK << (press_button_ - 1)))) return {};
  gtk_window_begin_move_drag(window_, press_button_, press_x_, press_y_, press_time_);
  return {};
}
Expected GtkWindowImpl::set_inner_size(PhysicalSize size) {
  // X11 sizes are 16-bit.
  auto logical = [s = scale()](std::uint32_t v) { return int(std::clamp(v / s, 1.0, 32767.0)); };
  if (hidden_size_) hidden_size_ = size;
  gtk_window_resize(window_, logical(size.width), logical(size.height));
  return {};
}
Expected GtkWindowImpl::set_outer_position(PhysicalPosition p) {
  double s = scale();
  if (hidden_position_) hidden_position_ = p;
  gtk_window_move(window_, int(p.x / s), int(p.y / s));
  return {};
}
bool GtkWindowImpl::is_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool GtkWindowImpl::is_decorated() { return gtk_window_get_decorated(window_); }
bool GtkWindowImpl::is_resizable() { return gtk_window_get_resizable(window_); }
PhysicalSize GtkWindowImpl::inner_size() {
  if (hidden_size_) return *hidden_size_;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  double s = scale();
  return {std::uint32_t(w * s), std::uint32_t(h * s)};
}
PhysicalPosition GtkWindowImpl::outer_position() {
  if (hidden_position_) return *hidden_position_;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  double s = scale();
  return {std::int32_t(x * s), std::int32_t(y * s)};
}
std::vector<Monitor> GtkWindowImpl::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.push_back({model ? model : "",
                   {r.x * s, r.y * s},
                   {std::uint32_t(r.width * s), std::uint32_t(r.height * s)},
                   double(s)});
  }
  return out;
}
void GtkWindowImpl::when_settled(const std::function<void()>& done) {
  on_settled_.push_back(done);
  // A shown window: the window manager answers what was asked of it within a settle period too.
  if (window_ && gtk_widget_get_mapped(GTK_WIDGET(window_))) arm_settle(this);
}
std::string GtkWindowImpl::title() {
  const char* t = gtk_window_get_title(window_);
  return t ? t : "";
}

std::expected<std::shared_ptr<WindowImpl>, ShellError> create_window(
    const AppHandle& app, const WindowBuilder& wb, WebviewBuilder vb,
    const std::vector<InitScript>& plugin_scripts) {
  auto first = vb.url.kind == WebviewUrl::Kind::App
                   ? base::parse_url(vb.url.text, *base::parse_url(ASSET_BASE_URL))
                   : base::parse_url(vb.url.text);
  if (!first)
    return std::unexpected(make_error(ShellError::Kind::CreateWindow,
                                      {fmt::format("invalid first page URL: {}", vb.url.text)}));
  auto traffic = vb.traffic_light_position;
  auto view_background = vb.background_color;
  auto scripts = vb.initialization_scripts;
  auto w = std::make_shared<GtkWindowImpl>(wb.label, std::move(vb));

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window_ = window;
  gtk_window_set_title(window, wb.title.c_str());
  LogicalSize size = wb.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(window, int(size.width), int(size.height));
  gtk_window_set_resizable(window, wb.resizable);
  if (wb.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (!wb.decorations) {
    gtk_window_set_decorated(window, FALSE);
  } else if (wb.title_bar_style == TitleBarStyle::Overlay) {
    // A client-side title bar of zero height: the web view fills the window.
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(window, bar);
  }
  if (wb.background_color) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window.kavuno-window {{ background-color: {}; }}",
                                   css_color(*wb.background_color));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
    gtk_style_context_add_class(style, "kavuno-window");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  // Every size of the icon, so the desktop scales none up (the 32-pixel one alone is blurry in
  // a task switcher or at scale 2).
  const Context& context = app.context();
  GList* icons = nullptr;
  for (const Image& image : context.window_icons)
    if (GdkPixbuf* pixbuf = pixbuf_of(image)) icons = g_list_append(icons, pixbuf);
  if (!icons)
    if (GdkPixbuf* pixbuf = pixbuf_of(context.default_window_icon))
      icons = g_list_append(icons, pixbuf);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);

  // Layout: the menu bar along the top, then the web view with the drawn buttons over it.
  WebKitWebView* view = make_webview(w.get(), view_background, scripts, plugin_scripts);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (wb.min_inner_size)
    gtk_widget_set_size_request(box, int(wb.min_inner_size->width), int(wb.min_inner_size->height));
  if (g_state->menu)
    gtk_box_pack_start(GTK_BOX(box), make_menu_bar(w.get(), *g_state->menu), FALSE, FALSE, 0);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  if (traffic && wb.decorations && wb.title_bar_style == TitleBarStyle::Overlay) {
    GtkWidget* buttons = make_buttons(w.get(), *traffic);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), buttons, TRUE);
  }
  gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(box);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), w.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w.get());

  webkit_web_view_load_uri(view, first->href().c_str());
  return w;
}

}  // namespace kavuno::shell::gtk
