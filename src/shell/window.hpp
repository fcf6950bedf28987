// Window and web-view builders, and the handle of a built window with its web view.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "shell/error.hpp"
#include "shell/events.hpp"

namespace kavuno::shell {

// The asset scheme and its base URL; pages under it are served from the context's asset table.
inline constexpr const char* ASSET_SCHEME = "kavuno";
inline constexpr const char* ASSET_BASE_URL = "kavuno://localhost/";
inline constexpr const char* ASSET_ORIGIN = "kavuno://localhost";

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
  friend bool operator==(const Color&, const Color&) = default;
};

// A web view's first page: a path under the asset scheme, or an outside URL.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string text;  // App: path joined with ASSET_BASE_URL; External: a whole URL

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// A script the web view runs at document start, before the page's own scripts.
struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

enum class TitleBarStyle {
  Visible,      // the system title bar
  Transparent,  // a transparent title bar above the content
  Overlay,      // transparent, and the content fills the whole window under it
};

class Window;

using NavigationHandler = std::function<bool(const base::Url&)>;
using NewWindowHandler =
    std::function<NewWindowResponse(const base::Url&, const NewWindowFeatures&)>;
using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;
using WindowEventListener = std::function<void(const WindowEvent&)>;

struct WindowBuilder {
  std::string label;
  std::string title;
  std::optional<LogicalSize> inner_size;      // default 800 x 600
  std::optional<LogicalSize> min_inner_size;  // none by default
  std::optional<Color> background_color;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;

  explicit WindowBuilder(std::string window_label) : label(std::move(window_label)) {}
};

struct WebviewBuilder {
  std::string label;
  WebviewUrl url;
  std::optional<Color> background_color;
  std::vector<InitScript> initialization_scripts;
  // Where the system's close, minimise and zoom buttons sit, in logical pixels from the top left.
  std::optional<LogicalPosition> traffic_light_position;
  // Asked for every navigation in every frame, the first load included.
  NavigationHandler on_navigation;
  // Asked when a page asks for a new window (window.open, or a link to a new window).
  NewWindowHandler on_new_window;
  // Called when a main-frame navigation commits (Started) and when the page has loaded (Finished).
  PageLoadHandler on_page_load;

  WebviewBuilder(std::string webview_label, WebviewUrl first_page)
      : label(std::move(webview_label)), url(std::move(first_page)) {}
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
};

class WindowImpl;

// A built window with its web view. Cheap to copy; every copy names the same window.
// Operations called on the main thread run at once; called on another thread, they are handed
// to the event loop in order (setters return without waiting, getters wait for the answer).
class Window {
 public:
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;

  std::expected<void, ShellError> show() const;
  std::expected<void, ShellError> hide() const;
  std::expected<void, ShellError> minimize() const;
  std::expected<void, ShellError> unminimize() const;
  std::expected<void, ShellError> maximize() const;
  std::expected<void, ShellError> unmaximize() const;
  // Nothing unless resizable; then restore when maximised, else maximise.
  std::expected<void, ShellError> toggle_maximize() const;
  std::expected<void, ShellError> set_focus() const;
  std::expected<void, ShellError> set_fullscreen(bool fullscreen) const;
  // A close request, as the window manager's close button makes one.
  std::expected<void, ShellError> close() const;
  // Begins a window move from the current pointer press.
  std::expected<void, ShellError> start_dragging() const;
  std::expected<void, ShellError> set_inner_size(PhysicalSize size) const;
  std::expected<void, ShellError> set_outer_position(PhysicalPosition position) const;

  std::expected<bool, ShellError> is_visible() const;
  std::expected<bool, ShellError> is_minimized() const;
  std::expected<bool, ShellError> is_maximized() const;
  std::expected<bool, ShellError> is_fullscreen() const;
  std::expected<bool, ShellError> is_decorated() const;
  std::expected<bool, ShellError> is_resizable() const;
  std::expected<PhysicalSize, ShellError> inner_size() const;
  std::expected<PhysicalPosition, ShellError> outer_position() const;
  std::expected<double, ShellError> scale_factor() const;
  std::expected<std::vector<Monitor>, ShellError> available_monitors() const;
  std::expected<std::string, ShellError> title() const;

  // Listens to every event of this window, on the main thread.
  void on_window_event(WindowEventListener listener) const;
  // Calls `done` on the main thread once the moves and resizes that what was asked of the window
  // so far causes have been delivered as events (for a window not yet shown: once it is shown and
  // placed), so a listener can tell them from the user's.
  void when_settled(std::function<void()> done) const;

  // The web view.
  std::expected<base::Url, ShellError> url() const;
  std::expected<void, ShellError> navigate(const base::Url& url) const;
  std::expected<void, ShellError> reload() const;
  // Evaluates `script` in the main frame; `done` gets the result as JSON text, or the error text.
  void evaluate_script(std::string script,
                       std::function<void(std::expected<std::string, std::string>)> done) const;

  const std::shared_ptr<WindowImpl>& impl() const { return impl_; }
  friend bool operator==(const Window& a, const Window& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<WindowImpl> impl_;
};

}  // namespace kavuno::shell
