// The GTK 3 + WebKitGTK 4.1 backend: event loop, windows with a web view, menus, asset scheme.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/app_inner.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/fatal.hpp"
#include "shell/runtime.hpp"
#include "shell/testing.hpp"

extern "C" const char* const kavuno_shell_ipc_js;
extern "C" const char* const kavuno_shell_drag_js;

namespace kavuno::shell {
namespace {

using Expected = std::expected<void, ShellError>;

ShellError webview_error(std::string text) {
  return make_error(ShellError::Kind::Webview, {std::move(text)});
}

// Scales each 0–255 channel to GDK's 0–1 range, e.g. 255 gives 1.0 and 51 gives 0.2.
GdkRGBA to_rgba(Color c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Colour channels stay integers while alpha becomes a fraction, e.g. {10,20,30,51} gives
// "rgba(10,20,30,0.2)".
std::string css_color(Color c) {
  return fmt::format("rgba({},{},{},{})", c.r, c.g, c.b, c.a / 255.0);
}

// ---------------------------------------------------------------- window buttons
//
// With a zero-height client-side title bar the window manager draws no buttons, so the shell
// draws close, minimise and zoom at the inset, over the page's title band.

constexpr int BUTTON_SIZE = 12;
// With 12-pixel buttons this leaves an 8-pixel gap between neighbours.
constexpr int BUTTON_SPACING = 20;  // centre to centre, as the system's

// The name doubles as the widget name and as the tag button_at returns. BUTTONS' order sets the
// left-to-right order.
struct ButtonSpec {
  const char* name;
  Color color;
};
constexpr ButtonSpec BUTTONS[] = {
    {"close", {0xFF, 0x5F, 0x57, 0xFF}},
    {"minimize", {0xFE, 0xBC, 0x2E, 0xFF}},
    {"zoom", {0x28, 0xC8, 0x40, 0xFF}},
};

class GtkWindowImpl;

// Process-wide backend state, created by init and deleted by the backend's destructor.
// wake_pending collapses repeated wake calls into one idle callback until it runs.
struct GtkState {
  AppHandle app;
  WebKitWebContext* web_context = nullptr;
  std::optional<Menu> menu;
  bool quit = false;
  std::atomic<bool> wake_pending{false};
};

// Null before init and after the backend is destroyed. The callbacks that read it check for null
// first.
GtkState* g_state = nullptr;

// ---------------------------------------------------------------- the window

class GtkWindowImpl final : public WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  // The three handlers are moved out of the builder, so the caller must copy any other builder
  // field it still needs before constructing.
  GtkWindowImpl(std::string label, WebviewBuilder webview)
      : WindowImpl(std::move(label)),
        on_navigation_(std::move(webview.on_navigation)),
        on_new_window_(std::move(webview.on_new_window)),
        on_page_load_(std::move(webview.on_page_load)) {}

  // on_destroy clears window_, so a window GTK already destroyed is not destroyed a second time.
  ~GtkWindowImpl() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  PageLoadHandler on_page_load_;
  bool minimized_ = false, maximized_ = false, fullscreen_ = false;
  // INT32_MIN matches no real position, so the first configure event always emits Moved. The zero
  // size makes the first real size emit Resized.
  PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
  PhysicalSize last_size_{};
  // The latest button press in the web view, for start_dragging.
  int press_button_ = 0;
  int press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  // Set when a target="_blank" navigation was already approved, and consumed by on_create so the
  // handler is not asked twice.
  bool allow_next_create_ = false;
  std::vector<GtkWidget*> buttons_;
  // Points at a name in BUTTONS, set on press and cleared on release.
  const char* pressed_button_ = nullptr;

  // The app is held weakly. Once it is gone this returns null and emit does nothing.
  std::shared_ptr<AppInner> app() { return WindowImpl::app.lock(); }

  void emit(const WindowEvent& event) {
    if (auto a = app()) a->window_event(shared_from_this(), event);
  }

  // GDK's integer scale factor. GTK sizes and positions are logical, and this converts them to and
  // from physical pixels.
  double scale() { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

  Expected show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Expected hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Expected minimize() override {
    gtk_window_iconify(window_);
    return {};
  }
  Expected unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  Expected maximize() override {
    gtk_window_maximize(window_);
    return {};
  }
  Expected unmaximize() override {
    gtk_window_unmaximize(window_);
    return {};
  }
  Expected set_focus() override {
    gtk_window_present(window_);
    return {};
  }
  Expected set_fullscreen(bool on) override {
    on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
    return {};
  }
  // A synthetic delete event runs on_delete, so listeners may prevent it. Unprevented, GTK's
  // default handler destroys the window. The extra reference balances the one gdk_event_free drops
  // for the event's window.
  Expected close() override {
    // The same road as the window manager's close: a close request that listeners may prevent.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    event->any.window = gdk ? GDK_WINDOW(g_object_ref(gdk)) : nullptr;
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    return {};
  }
  // The press is kept after release, so a call uses the latest press recorded by on_press.
  Expected start_dragging() override {
    if (!press_button_) return std::unexpected(webview_error("no pointer press to drag from"));
    gtk_window_begin_move_drag(window_, press_button_, press_x_, press_y_, press_time_);
    return {};
  }
  // Physical to logical by truncating division, floored at 1, e.g. 1601×1200 at scale 2 gives
  // 800×600.
  Expected set_inner_size(PhysicalSize size) override {
    double s = scale();
    gtk_window_resize(window_, std::max(1, int(size.width / s)), std::max(1, int(size.height / s)));
    return {};
  }
  // Truncates toward zero, e.g. (301, -3) at scale 2 moves to (150, -1).
  Expected set_outer_position(PhysicalPosition p) override {
    double s = scale();
    gtk_window_move(window_, int(p.x / s), int(p.y / s));
    return {};
  }
  bool is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  // Cached from the latest window-state event; all three read false before the first one arrives.
  bool is_minimized() override { return minimized_; }
  bool is_maximized() override { return maximized_; }
  bool is_fullscreen() override { return fullscreen_; }
  bool is_decorated() override { return gtk_window_get_decorated(window_); }
  bool is_resizable() override { return gtk_window_get_resizable(window_); }
  // Logical size times scale, e.g. 800×600 at scale 2 reports 1600×1200.
  PhysicalSize inner_size() override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    double s = scale();
    return {std::uint32_t(w * s), std::uint32_t(h * s)};
  }
  PhysicalPosition outer_position() override {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    double s = scale();
    return {std::int32_t(x * s), std::int32_t(y * s)};
  }
  double scale_factor() override { return scale(); }
  // Monitor geometry is logical, so each value is multiplied by that monitor's own scale. For
  // example, a monitor at x 1920, 1920 wide, scale 2, reports x 3840 and width 3840. A missing
  // model becomes "".
  std::vector<Monitor> available_monitors() override {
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
  std::string title() override {
    const char* t = gtk_window_get_title(window_);
    return t ? t : "";
  }

  // Fails when the view has no URI yet or when the URI does not parse.
  std::expected<base::Url, ShellError> url() override {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return std::unexpected(webview_error("the web view has no URL"));
    auto parsed = base::parse_url(uri);
    if (!parsed) return std::unexpected(webview_error(std::string(base::message(parsed.error()))));
    return *parsed;
  }
  Expected navigate(const base::Url& url) override {
    webkit_web_view_load_uri(view_, url.href().c_str());
    return {};
  }
  Expected reload() override {
    webkit_web_view_reload(view_);
    return {};
  }
  // The callback is moved to the heap and handed to WebKit as user data. The completion lambda
  // takes it back into a unique_ptr, so it is freed after its single call on either path.
  void evaluate_script(std::string script,
                       std::function<void(std::expected<std::string, std::string>)> done) override {
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    auto* holder = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string text = error ? error->message : "evaluation failed";
            if (error) g_error_free(error);
            (*done)(std::unexpected(text));
            return;
          }
          // An undefined result, or one jsc_value_to_json cannot serialize, is reported as the
          // JSON text "null".
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          (*done)(json);
        },
        holder);
  }
};

// ---------------------------------------------------------------- signal handlers

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The request's answer slot shares its flag through a shared_ptr, so a listener that calls
  // prevent_close on its copy is seen here. Returning TRUE stops GTK's default destroy.
  auto* w = static_cast<GtkWindowImpl*>(data);
  window_event::CloseRequested request;
  w->emit(request);
  return request.api.prevented() ? TRUE : FALSE;
}

// The pointers are cleared before emitting, so neither a Destroyed listener nor the destructor
// touches the dead widgets.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->emit(window_event::Destroyed{});
}

// Position and size are compared with the last values sent, so only changes are emitted. Returning
// FALSE lets GTK go on handling the event.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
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
  return FALSE;
}

// Connected to both focus-in and focus-out; the event's in field tells which one fired.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->emit(window_event::Focused{event->in != 0});
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  auto state = event->new_window_state;
  w->minimized_ = state & GDK_WINDOW_STATE_ICONIFIED;
  w->maximized_ = state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen_ = state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

// Root (screen) coordinates are stored because gtk_window_begin_move_drag takes them. FALSE lets
// the web view still receive the press.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  w->press_button_ = int(event->button);
  w->press_x_ = int(event->x_root);
  w->press_y_ = int(event->y_root);
  w->press_time_ = event->time;
  return FALSE;
}

// Null or unparsable URIs give nullopt.
std::optional<base::Url> parse(const char* uri) {
  if (!uri) return std::nullopt;
  auto url = base::parse_url(uri);
  if (!url) return std::nullopt;
  return *url;
}

// Asks the new-window handler; true when the request may go on.
bool ask_new_window(GtkWindowImpl* w, const char* uri) {
  // Without a handler every new window is allowed.
  if (!w->on_new_window_) return true;
  // A null or empty URI is asked about as about:blank.
  auto url = parse(uri && *uri ? uri : "about:blank");
  if (!url) return false;  // refused without asking
  auto answer = w->on_new_window_(*url, NewWindowFeatures{});
  // Allow and Create both let the request go on; a Create answer's window is not used here.
  return answer.kind != NewWindowResponse::Kind::Deny;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  // Response decisions are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link with target="_blank" (window.open goes to the create signal instead).
    if (ask_new_window(w, uri)) {
      // on_create fires next for the same request and reads this flag instead of asking again.
      w->allow_next_create_ = true;
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit the decision was made here.
    return TRUE;
  }
  // Navigation: every frame alike, the first load included; unparsable URLs go ahead unasked.
  auto url = parse(uri);
  // FALSE leaves the decision to WebKit's default, which lets the navigation proceed.
  if (!url || !w->on_navigation_) return FALSE;
  if (w->on_navigation_(*url)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null refuses the window. An allowed one gets a plain 800×600 GTK window that the app
// does not track. It is shown when the page is ready and destroyed when the page closes it.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // std::exchange clears the flag, so an approval covers one create call only.
  bool allowed = std::exchange(w->allow_next_create_, false) || ask_new_window(w, uri);
  if (!allowed) return nullptr;
  // Allowed: the web view opens its own plain window.
  GtkWidget* child = webkit_web_view_new_with_related_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), child);
  g_signal_connect_swapped(child, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
  g_signal_connect_swapped(child, "close", G_CALLBACK(gtk_widget_destroy), window);
  return child;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  // Only COMMITTED (mapped to Started) and FINISHED (mapped to Finished) are reported; other load
  // stages are ignored.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  bool started = event == WEBKIT_LOAD_COMMITTED;
  if (auto url = parse(uri); url && w->on_page_load_) {
    w->on_page_load_(
        Window(w->shared_from_this()),
        PageLoadEvent{started ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished,
                      *url});
  }
  // The testing observer sees the raw URI even when it does not parse, which the page-load handler
  // never does.
  if (auto* obs = testing::observer(); obs && obs->on_load)
    obs->on_load(w->label(), started ? "started" : "finished", uri ? uri : "");
}

// Titles are reported only to the testing observer.
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (auto* obs = testing::observer(); obs && obs->on_title)
    obs->on_title(w->label(), title ? title : "");
}

// Answers a page's call on the kavunoIpc channel. The message must be a JSON object with a string
// "cmd"; "args" defaults to {}. The reply is referenced here and released by whichever result
// arrives first.
gboolean on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                gpointer data) {
  auto* w = static_cast<GtkWindowImpl*>(data);
  auto app = w->app();
  char* text = jsc_value_to_json(message, 0);
  // Parsing without exceptions yields a discarded value on bad input, which then fails the
  // is_object test.
  nlohmann::json body = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!app || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return TRUE;
  }
  // The bridge lives in the main frame only; the caller's URL is the main frame's.
  auto url = parse(webkit_web_view_get_uri(w->view_));
  if (!url) {
    webkit_script_message_reply_return_error_message(reply, "invalid page URL");
    return TRUE;
  }
  InvokeRequest request{body["cmd"].get<std::string>(),
                        body.value("args", nlohmann::json::object()), *url, w->label(), true};
  webkit_script_message_reply_ref(reply);
  auto answered = std::make_shared<bool>(false);
  // The answered flag makes the reply happen once even if the callback runs again, so the reply is
  // returned and unreferenced exactly once.
  app->invoke(request, [reply, answered](InvokeResult result) {
    if (std::exchange(*answered, true)) return;
    if (result) {
      std::string json = result->dump();
      // A fresh JavaScriptCore context builds the return value from the result's JSON text.
      JSCContext* context = jsc_context_new();
      JSCValue* value = jsc_value_new_from_json(context, json.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
  });
  return TRUE;
}

// ---------------------------------------------------------------- drawn window buttons

gboolean draw_button(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* spec = static_cast<const ButtonSpec*>(data);
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  // Radius 5.5 keeps the 1-pixel outline inside the 12-pixel area.
  cairo_arc(cr, w / 2, h / 2, BUTTON_SIZE / 2.0 - 0.5, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, spec->color.r / 255.0, spec->color.g / 255.0, spec->color.b / 255.0);
  // fill_preserve keeps the circle path so the faint black outline strokes the same shape.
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
  // Acts only when the release lands on the same button that was pressed, so dragging off a button
  // cancels it.
  if (!pressed || button_at(w, x, y) != pressed) return;
  std::string_view name = pressed;
  // Act as the system's buttons: close is a close request, minimise iconifies, zoom toggles.
  if (name == "close") {
    (void)w->close();
  } else if (name == "minimize") {
    (void)w->minimize();
  } else if (w->is_resizable()) {
    // Zoom does nothing on a window that is not resizable.
    w->is_maximized() ? (void)w->unmaximize() : (void)w->maximize();
  }
}

// Places the three drawn buttons in a fixed layout and attaches one gesture to the window that
// handles clicks on them. For example, an inset of (14, 20) puts the buttons at x 14, 34 and 54
// with y 14.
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
  // The capture phase lets the gesture see presses before the web view under the buttons does.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  // Only the primary mouse button triggers the drawn buttons.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), 1);
  g_signal_connect(gesture, "pressed", G_CALLBACK(on_buttons_pressed), w);
  g_signal_connect(gesture, "released", G_CALLBACK(on_buttons_released), w);
  // The gesture lives as long as the window.
  g_object_set_data_full(G_OBJECT(w->window_), "kavuno-buttons-gesture", gesture, g_object_unref);
  return layout;
}

// ---------------------------------------------------------------- menus

GtkWidget* make_menu_item(GtkState& st, const MenuEntry& entry, GtkAccelGroup* accel,
                          GtkWindowImpl* w);

void add_accel(GtkWidget* item, GtkAccelGroup* accel, guint key, GdkModifierType mods) {
  // GTK_ACCEL_VISIBLE shows the shortcut beside the item's label.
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

// One is allocated per predefined item and freed by the signal closure's destroy notifier in
// make_menu_item.
struct PredefinedAction {
  GtkWindowImpl* window;
  PredefinedKind kind;
};

// Carries out a predefined item on the window it was built for. Editing commands go to that
// window's web view; Hide minimizes and ShowAll shows only this window.
void run_predefined(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<PredefinedAction*>(data);
  GtkWindowImpl* w = action->window;
  auto editing = [&](const char* command) {
    if (w && w->view_) webkit_web_view_execute_editing_command(w->view_, command);
  };
  switch (action->kind) {
    case PredefinedKind::Quit:
      // Quit goes through terminate(0), the same road as SIGTERM and SIGINT.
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
      // gtk_dialog_run blocks in a nested main loop until the dialog is closed.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      break;
    }
    // Separators, Services, HideOthers and any other kind do nothing when activated.
    default:
      break;
  }
}

void on_custom_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavuno-id"));
  // Custom items are reported to the app by id alone.
  if (g_state && id) g_state->app.inner()->menu_event(id);
}

// Builds a GTK menu item from a menu entry, recursing into submenus. Every level shares one
// accelerator group. Predefined items are bound to the window passed in, while custom items report
// through the app.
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
    // The id is copied and freed with the item, so it outlives the MenuEntry it came from.
    g_object_set_data_full(G_OBJECT(item), "kavuno-id", g_strdup(custom->id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_custom_item), nullptr);
    gtk_widget_set_sensitive(item, custom->enabled);
    // key and mods are read only when parse_accelerator succeeds and has filled them.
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
  // The About item's name is stored on the window; run_predefined reads it back when the dialog
  // opens.
  if (pre.kind == PredefinedKind::About && pre.about && pre.about->name)
    g_object_set_data_full(G_OBJECT(w->window_), "kavuno-about", g_strdup(pre.about->name->c_str()),
                           g_free);
  // Predefined items get fixed Ctrl shortcuts; Fullscreen uses Ctrl+Alt+F.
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
    // Services and HideOthers are shown greyed out.
    case PredefinedKind::Services:
    case PredefinedKind::HideOthers:
      gtk_widget_set_sensitive(item, FALSE);
      break;
    default:
      break;  // editing shortcuts are the web view's own
  }
  return item;
}

// ---------------------------------------------------------------- asset scheme

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (!g_state) return;
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  g_object_ref(request);
  auto app = g_state->app;
  // Decoded on the async runtime; answered on the main thread.
  runtime::spawn([app, uri, request] {
    AssetResponse response = serve_asset(app.context().assets, uri);
    (void)app.run_on_main_thread([request, response = std::move(response)] {
      // g_bytes_new copies the body, so the response may go away once the stream is built.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* answer =
          webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
      webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
      webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      // After the asset's own headers are appended, content-type is replaced so exactly one value,
      // the response's content_type, remains.
      soup_message_headers_replace(headers, "content-type", response.content_type.c_str());
      webkit_uri_scheme_response_set_http_headers(answer, headers);
      webkit_uri_scheme_request_finish_with_response(request, answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      // Balances the reference taken before the request left the main thread.
      g_object_unref(request);
    });
  });
}

// ---------------------------------------------------------------- the backend

gboolean on_signal(gpointer) {
  // SIGTERM and SIGINT end the application like Quit: through the exit run event.
  if (g_state) g_state->app.inner()->terminate(0);
  // G_SOURCE_CONTINUE keeps the handler installed, so a repeated signal is handled again.
  return G_SOURCE_CONTINUE;
}

class GtkBackend final : public Backend {
 public:
  // With g_state null, callbacks that check it become no-ops.
  ~GtkBackend() override {
    delete g_state;
    g_state = nullptr;
  }

  // Opens the display and creates the shared state. It registers the asset scheme as secure and
  // CORS-enabled on the default web context, then routes SIGTERM and SIGINT through the main loop.
  Expected init(const AppHandle& app) override {
    // Fails when GTK cannot open a display.
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::unexpected(make_error(ShellError::Kind::Runtime,
                                        {"cannot open a display (is DISPLAY set and reachable?)"}));
    }
    g_state = new GtkState{app, webkit_web_context_get_default(), std::nullopt};
    WebKitWebContext* context = g_state->web_context;
    webkit_web_context_register_uri_scheme(context, ASSET_SCHEME, serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    return {};
  }

  // The stored copy is used only by windows created afterwards.
  Expected install_menu(const AppHandle&, const Menu& menu) override {
    g_state->menu = menu;
    return {};
  }

  std::expected<std::shared_ptr<WindowImpl>, ShellError> create_window(
      const AppHandle& app, WindowBuilder wb, WebviewBuilder vb,
      std::vector<InitScript> plugin_scripts) override {
    // App URLs resolve against ASSET_BASE_URL; other kinds must parse as absolute URLs.
    auto first = vb.url.kind == WebviewUrl::Kind::App
                     ? base::parse_url(vb.url.text, *base::parse_url(ASSET_BASE_URL))
                     : base::parse_url(vb.url.text);
    if (!first)
      return std::unexpected(make_error(ShellError::Kind::CreateWindow,
                                        {fmt::format("invalid first page URL: {}", vb.url.text)}));
    // Copied before vb is moved into the window object, after which its fields are no longer read.
    auto traffic = vb.traffic_light_position;
    auto view_background = vb.background_color;
    auto scripts = vb.initialization_scripts;
    auto w = std::make_shared<GtkWindowImpl>(wb.label, std::move(vb));

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window_ = window;
    gtk_window_set_title(window, wb.title.c_str());
    // With no size given, the default is 800×600 logical pixels.
    LogicalSize size = wb.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(window, int(size.width), int(size.height));
    gtk_window_set_resizable(window, wb.resizable);
    if (wb.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (!wb.decorations) {
      gtk_window_set_decorated(window, FALSE);
    } else if (wb.title_bar_style == TitleBarStyle::Overlay) {
      // A client-side title bar of zero height: the web view fills the window.
      GtkWidget* bar = gtk_event_box_new();
      // no_show_all keeps the empty title bar hidden through show_all, so it takes no height.
      gtk_widget_set_no_show_all(bar, TRUE);
      gtk_window_set_titlebar(window, bar);
    }
    // A class of this window's own carries the colour, added at application priority.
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
    const Image& icon = app.context().default_window_icon;
    // The icon is used only if rgba holds width×height×4 bytes, e.g. 4096 for 32×32.
    if (icon.width && icon.rgba.size() >= std::size_t(icon.width) * icon.height * 4) {
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                   int(icon.height), int(icon.width * 4), nullptr, nullptr);
      gtk_window_set_icon(window, pixbuf);
      g_object_unref(pixbuf);
    }

    // The web view with its scripts and handlers.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // main_only limits a script to the top frame; all scripts run at document start.
    auto add_script = [&](const std::string& source, bool main_only) {
      WebKitUserScript* script = webkit_user_script_new(
          source.c_str(),
          main_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add_script(kavuno_shell_ipc_js, true);
    add_script(kavuno_shell_drag_js, true);
    for (auto& s : scripts) add_script(s.source, s.main_frame_only);
    for (auto& s : plugin_scripts) add_script(s.source, s.main_frame_only);
    // The signal detail matches the registered handler name "kavunoIpc".
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kavunoIpc",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kavunoIpc", G_CALLBACK(on_ipc),
                     w.get());

    WebKitWebView* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_state->web_context,
                                     "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    w->view_ = view;
    if (view_background) {
      GdkRGBA rgba = to_rgba(*view_background);
      webkit_web_view_set_background_color(view, &rgba);
    }
    // Handlers get the raw GtkWindowImpl pointer. Its destructor destroys the window, which
    // disconnects these handlers along with the widgets.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), w.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), w.get());

    // Layout: the menu bar along the top, then the web view with the drawn buttons over it.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (wb.min_inner_size)
      gtk_widget_set_size_request(box, int(wb.min_inner_size->width),
                                  int(wb.min_inner_size->height));
    // The stored menu is rebuilt as a menu bar in each window. The window keeps the accelerator
    // group, so the local reference is dropped.
    if (g_state->menu) {
      GtkAccelGroup* accel = gtk_accel_group_new();
      gtk_window_add_accel_group(window, accel);
      GtkWidget* bar = gtk_menu_bar_new();
      for (auto& sub : g_state->menu->submenus)
        gtk_menu_shell_append(GTK_MENU_SHELL(bar),
                              make_menu_item(*g_state, MenuEntry(sub), accel, w.get()));
      g_object_unref(accel);
      gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    }
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    // Drawn buttons appear only when an inset is given and the window is decorated with the
    // overlay title bar.
    if (traffic && wb.decorations && wb.title_bar_style == TitleBarStyle::Overlay) {
      GtkWidget* buttons = make_buttons(w.get(), *traffic);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
      // Pass-through lets pointer events reach the web view; clicks on the buttons are caught by
      // the window's gesture instead.
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), buttons, TRUE);
    }
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Only the box's contents are shown; the window itself stays hidden until show() is called.
    gtk_widget_show_all(box);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), w.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), w.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w.get());

    // The first load starts before returning, and decide-policy is consulted for it.
    webkit_web_view_load_uri(view, first->href().c_str());
    return w;
  }

  // Schedules at most one idle drain at a time. The idle callback clears the flag before draining,
  // so a wake during the drain schedules another.
  void wake() override {
    if (!g_state || g_state->wake_pending.exchange(true)) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
          if (!g_state) return G_SOURCE_REMOVE;
          g_state->wake_pending = false;
          g_state->app.inner()->drain_posted();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }

  // loop_started is queued as a high-priority idle, so it runs on the first iteration. Work posted
  // before the loop is drained first. Each blocking iteration is followed by batch_done unless
  // quit was set during it.
  void run_loop(const AppHandle& app) override {
    const auto& inner = app.inner();
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          static_cast<AppInner*>(data)->loop_started();
          return G_SOURCE_REMOVE;
        },
        inner.get(), nullptr);
    inner->drain_posted();
    while (!g_state->quit) {
      g_main_context_iteration(nullptr, TRUE);
      if (!g_state->quit) inner->batch_done();
    }
  }

  // The wakeup makes a blocking g_main_context_iteration return so run_loop sees the flag.
  void quit() override {
    if (!g_state) return;
    g_state->quit = true;
    g_main_context_wakeup(nullptr);
  }
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

// Building without an explicit backend uses the GTK one.
std::expected<App, ShellError> Builder::build(Context context) {
  return build(std::move(context), make_gtk_backend());
}

}  // namespace kavuno::shell
