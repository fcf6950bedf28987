// The backend's event loop: GTK start-up, the asset scheme's registration, posting, signals, quit.
#include <glib-unix.h>

#include <csignal>
#include <memory>
#include <utility>

#include "shell/assets.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace kavuno::shell::gtk {
namespace {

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
