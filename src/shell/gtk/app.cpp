// The backend's event loop: GTK start-up, the asset scheme's registration, posting, signals, quit.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

// The identifier names the program on the desktop and its folders on disk; a name with a path in
// it is not used as one.
bool usable_name(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

// An XDG base folder: the variable when it holds an absolute path, else `fallback` under $HOME.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

// Earlier versions kept website data under the executable's name. Carried over once, so that
// the user stays signed in; if it cannot be, the program starts with fresh data, as a new user's.
// The name is the built one: started through a link named like another program, the invocation
// name would carry that program's folder off.
void adopt_earlier_data(const std::filesystem::path& base, const std::string& id) {
  const std::string earlier = KAVUNO_EXECUTABLE_NAME;
  if (earlier == id) return;
  const auto from = base / earlier;
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
  renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, (base / id).c_str(), RENAME_NOREPLACE);
}

// Website data and cache in "<XDG base>/<identifier>", beside the configuration folder. Without
// a home, the web engine's own choice (the program name, which is the identifier too).
WebKitWebContext* make_web_context(const std::string& id) {
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (data) adopt_earlier_data(*data, id);
  std::string data_dir = data ? (*data / id).string() : std::string();
  std::string cache_dir = cache ? (*cache / id).string() : std::string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data ? data_dir.c_str() : nullptr, "base-cache-directory",
      cache ? cache_dir.c_str() : nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

gboolean on_signal(gpointer) {
  // SIGTERM and SIGINT end the application like Quit: through the exit run event.
  if (g_state) g_state->app.inner()->terminate(0);
  return G_SOURCE_CONTINUE;
}

// The backstop for every road to a download (a response the policy let through, a page's own
// request): the program has no place of the user's to save into, so it saves nothing.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override {
    delete g_state;
    g_state = nullptr;
  }

  Expected init(const AppHandle& app) override {
    const std::string& id = app.context().config.identifier;
    bool named = usable_name(id);
    // The window's class (WM_CLASS) is the program name: docks tie the window to its launcher,
    // "<identifier>.desktop", by it.
    if (named) g_set_prgname(id.c_str());
    // X11 first, XWayland on a Wayland session: only there can a program place its window and
    // take focus. A machine with Wayland alone still runs; GDK_BACKEND still decides if set.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::unexpected(make_error(ShellError::Kind::Runtime,
                                        {"cannot open a display (is DISPLAY set and reachable?)"}));
    }
    // The context lives as long as the process.
    WebKitWebContext* web_context = named ? make_web_context(id) : webkit_web_context_get_default();
    g_state = new GtkState{app, web_context, std::nullopt};
    WebKitWebContext* context = g_state->web_context;
    webkit_web_context_register_uri_scheme(context, ASSET_SCHEME, serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    return {};
  }

  Expected install_menu(const AppHandle&, const Menu& menu) override {
    g_state->menu = menu;
    return {};
  }

  std::expected<std::shared_ptr<WindowImpl>, ShellError> create_window(
      const AppHandle& app, WindowBuilder wb, WebviewBuilder vb,
      std::vector<InitScript> plugin_scripts) override {
    return gtk::create_window(app, wb, std::move(vb), plugin_scripts);
  }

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
    // The exit event sees every window where it is now.
    for (const auto& window : app.windows())
      flush_geometry(static_cast<GtkWindowImpl*>(window.impl().get()));
  }

  void quit() override {
    if (!g_state) return;
    g_state->quit = true;
    g_main_context_wakeup(nullptr);
  }
};

}  // namespace

GtkState* g_state = nullptr;

ShellError webview_error(std::string text) {
  return make_error(ShellError::Kind::Webview, {std::move(text)});
}

std::optional<base::Url> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  auto url = base::parse_url(uri);
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace kavuno::shell::gtk

namespace kavuno::shell {

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<gtk::GtkBackend>(); }

std::expected<App, ShellError> Builder::build(Context context) {
  return build(std::move(context), make_gtk_backend());
}

}  // namespace kavuno::shell
