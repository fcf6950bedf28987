/*
 * Decides where the main web view may go and sends everything else to the system opener. The
 * navigation and new-window handlers capture the app handle and the web origin. For each event
 * they build a managed opener that looks up the Opener plugin state and reports failures back
 * through a callback. decide_navigation allows app paths on the web origin and the asset site.
 * decide_new_window always denies, after handing the URL outside.
 */
#include "lib/navigation.hpp"

#include <fmt/format.h>

#include "lib/log.hpp"
#include "plugins/opener/opener.hpp"
#include "shell/fatal.hpp"

namespace kavuno_desktop_lib {

namespace {

OpenWith managed_opener(const AppHandle& app) {
  // The Opener state is looked up on every call, not when the opener is built.
  return [app](std::string_view url, OpenFailed failed) {
    app.state<kavuno::plugins::opener::Opener>().open_url(
        url, [failed = std::move(failed)](auto opened) {
          // Only a failure is forwarded, as its message text; a success is silent.
          if (!opened) failed(opened.error().message);
        });
  };
}

}  // namespace

std::string site(const Url& url) {
  if (url.port) return fmt::format("{}://{}:{}", url.scheme, url.host.value_or(""), *url.port);
  return fmt::format("{}://{}", url.scheme, url.host.value_or(""));
}

Url app_page(std::string_view path) {
  // The base URL is parsed anew on every call; a parse or join failure ends the program.
  auto base = kavuno::base::parse_url(kavuno::shell::ASSET_BASE_URL);
  if (!base) {
    kavuno::shell::fatal(
        fmt::format("앱 페이지 주소는 올바르다: {}", kavuno::base::message(base.error())));
  }
  auto page = kavuno::base::join_url(*base, path);
  if (!page) {
    kavuno::shell::fatal(
        fmt::format("앱 페이지 경로는 올바르다: {}", kavuno::base::message(page.error())));
  }
  return *page;
}

// Only the site is compared, so the path, query and fragment never matter.
bool is_app_page(const Url& url) { return site(url) == site(app_page("")); }

bool is_app_page(const AppHandle& app, const Url& url) {
  (void)app;
  return is_app_page(url);
}

bool is_app_path(std::string_view path) {
  for (std::string_view p : APP_PATHS) {
    if (path == p) return true;
    // "/api/v1" and "/api/" lie below "/api", but "/apiv1" does not.
    if (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/') return true;
  }
  return false;
}

bool same_origin(const Url& a, const Url& b) { return a.origin() == b.origin(); }

void open_outside(const OpenWith& open, const Url& url) {
  // Only these three schemes reach the opener; any other scheme is only recorded.
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto") {
    std::string href = url.href();
    // The error callback holds its own copy of the href, because it may run later on another
    // thread.
    open(href, [href](const std::string& error) {
      KAVUNO_LIB_LOG(Warn, 218, "기본 브라우저로 열지 못함: {} ({})", href, error);
    });
    return;
  }
  KAVUNO_LIB_LOG(Warn, 214, "열지 않은 주소: {}", url.href());
}

void open_outside(const AppHandle& app, const Url& url) { open_outside(managed_opener(app), url); }

bool decide_navigation(const OpenWith& open, const Url& web_origin, const Url& url) {
  // Both conditions are needed: "/settings" on the web origin goes outside, and so does
  // "/dashboard" on another origin.
  if (same_origin(url, web_origin) && is_app_path(url.pathname())) return true;
  if (is_app_page(url)) return true;
  open_outside(open, url);
  return false;
}

kavuno::shell::NewWindowResponse decide_new_window(const OpenWith& open, const Url& web_origin,
                                                   const Url& url) {
  KAVUNO_LIB_LOG(Info, 252, "새 창 요청 → 기본 브라우저: {} (같은 출처: {})", url.href(),
                 same_origin(url, web_origin));
  open_outside(open, url);
  // New windows are always denied, even same-origin ones; the origin check here only feeds the
  // log.
  return kavuno::shell::NewWindowResponse::deny();
}

kavuno::shell::NavigationHandler navigation_handler(AppHandle app, Url web_origin) {
  return [app = std::move(app), web_origin = std::move(web_origin)](const Url& url) {
    return decide_navigation(managed_opener(app), web_origin, url);
  };
}

kavuno::shell::NewWindowHandler new_window_handler(AppHandle app, Url web_origin) {
  return [app = std::move(app), web_origin = std::move(web_origin)](
             const Url& url, const kavuno::shell::NewWindowFeatures&) {
    return decide_new_window(managed_opener(app), web_origin, url);
  };
}

kavuno::shell::PageLoadHandler page_load_handler() {
  return [](const kavuno::shell::Window&, const kavuno::shell::PageLoadEvent& event) {
    KAVUNO_LIB_LOG(Info, 260, "페이지 {}: {}", kavuno::shell::to_string(event.kind),
                   event.url.href());
  };
}

}  // namespace kavuno_desktop_lib
