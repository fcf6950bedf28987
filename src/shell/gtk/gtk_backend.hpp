// Internal to the GTK 3 + WebKitGTK backend: the state its files share and the window object.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_inner.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"

namespace kavuno::shell::gtk {

using Expected = std::expected<void, ShellError>;

ShellError webview_error(std::string text);
std::optional<base::Url> parse_uri(const char* uri);

// One per process, from Backend::init to the backend's end; main thread only (but wake_pending).
struct GtkState {
  AppHandle app;
  WebKitWebContext* web_context = nullptr;
  std::optional<Menu> menu;
  bool quit = false;
  std::atomic<bool> wake_pending{false};
};
extern GtkState* g_state;

// A top-level window holding one web view (window.cpp, webview.cpp).
class GtkWindowImpl final : public WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::string label, WebviewBuilder webview)
      : WindowImpl(std::move(label)),
        on_navigation_(std::move(webview.on_navigation)),
        on_new_window_(std::move(webview.on_new_window)),
        on_page_load_(std::move(webview.on_page_load)) {}

  ~GtkWindowImpl() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  PageLoadHandler on_page_load_;
  bool minimized_ = false, maximized_ = false, fullscreen_ = false;
  // Minimised by the menu's Hide, for Show All to bring back.
  bool minimized_by_hide_ = false;
  PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
  PhysicalSize last_size_{};
  bool configure_pending_ = false;
  // when_settled's callbacks, run once the window has been placed; the settle timer is armed.
  std::vector<std::function<void()>> on_settled_;
  bool settle_armed_ = false;
  // Where the window was when it was hidden: GTK places a shown window anew, and reports the
  // place it would pick while the window is hidden.
  std::optional<PhysicalPosition> hidden_position_;
  std::optional<PhysicalSize> hidden_size_;
  // The latest button press in the web view, for start_dragging.
  int press_button_ = 0;
  int press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  bool allow_next_create_ = false;
  // The current load failed before it committed: its end is no page load.
  bool load_failed_early_ = false;
  std::vector<GtkWidget*> buttons_;
  GtkWidget* buttons_layout_ = nullptr;
  LogicalPosition buttons_inset_{};
  const char* pressed_button_ = nullptr;

  std::shared_ptr<AppInner> app() { return WindowImpl::app.lock(); }
  void emit(const WindowEvent& event) {
    if (auto a = app()) a->window_event(shared_from_this(), event);
  }
  double scale() { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

  // window.cpp
  Expected show() override;
  Expected hide() override;
  Expected minimize() override;
  Expected unminimize() override;
  Expected maximize() override;
  Expected unmaximize() override;
  Expected set_focus() override;
  Expected set_fullscreen(bool on) override;
  Expected close() override;
  Expected start_dragging() override;
  Expected set_inner_size(PhysicalSize size) override;
  Expected set_outer_position(PhysicalPosition p) override;
  bool is_visible() override;
  bool is_minimized() override { return minimized_; }
  bool is_maximized() override { return maximized_; }
  bool is_fullscreen() override { return fullscreen_; }
  bool is_decorated() override;
  bool is_resizable() override;
  PhysicalSize inner_size() override;
  PhysicalPosition outer_position() override;
  double scale_factor() override { return scale(); }
  std::vector<Monitor> available_monitors() override;
  std::string title() override;
  void when_settled(const std::function<void()>& done) override;

  // webview.cpp
  std::expected<base::Url, ShellError> url() override;
  Expected navigate(const base::Url& url) override;
  Expected reload() override;
  void evaluate_script(std::string script,
                       std::function<void(std::expected<std::string, std::string>)> done) override;
};

// window.cpp: the window with its web view, buttons and menu bar, loading the first page.
std::expected<std::shared_ptr<WindowImpl>, ShellError> create_window(
    const AppHandle& app, const WindowBuilder& wb, WebviewBuilder vb,
    const std::vector<InitScript>& plugin_scripts);

// window.cpp: a pixbuf over the image's pixels (kept in place, not copied); nullptr when empty.
GdkPixbuf* pixbuf_of(const Image& image);

// window.cpp: emits the move and resize that a burst of configure events still owes.
void flush_geometry(GtkWindowImpl* w);

// webview.cpp: the window's web view with the shell's scripts, the page's, then the plug-ins'.
WebKitWebView* make_webview(GtkWindowImpl* w, std::optional<Color> background,
                            const std::vector<InitScript>& scripts,
                            const std::vector<InitScript>& plugin_scripts);

// ipc.cpp: the shell's own script world, where the bridge script (bridge.js with this process's
// invoke key) runs, and the handler that answers its calls through the command authority.
extern const char* const SHELL_WORLD;
std::string bridge_script();
void connect_ipc(WebKitUserContentManager* content, GtkWindowImpl* w);

// buttons.cpp: close, minimise and zoom drawn at `inset`, over the page's title band.
GtkWidget* make_buttons(GtkWindowImpl* w, LogicalPosition inset);

// menu.cpp: the application menu as a menu bar whose accelerators act on `w`, hidden until
// revealed; it hides itself again when its menus close.
GtkWidget* make_menu_bar(GtkWindowImpl* w, const Menu& menu);
void reveal_menu_bar(GtkWidget* bar);
void conceal_menu_bar(GtkWidget* bar);
// "CmdOrCtrl+R" and the like, Command as Ctrl; nullopt when the text does not parse.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text);

// keys.cpp: the page sees keys before the window's accelerators; Alt or F10 reveals `bar`.
void route_keys(GtkWindowImpl* w, GtkWidget* bar);

// scheme.cpp: the asset scheme's request handler.
void serve_scheme(WebKitURISchemeRequest* request, gpointer);

}  // namespace kavuno::shell::gtk
