// Where the main web view may go: the app page and the web application's own paths. Everything
// else is refused, and http, https and mailto addresses go to the default application.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/window.hpp"

namespace kavuno_desktop_lib {

using kavuno::base::Url;
using kavuno::shell::AppHandle;

// The web application's paths, in the order they are tried.
inline constexpr std::array<std::string_view, 4> APP_PATHS = {"/dashboard", "/login", "/auth",
                                                              "/api"};

// Scheme, "://", host, and ":" port when the URL has one.
std::string site(const Url& url);

// `path` resolved against the asset-scheme base URL. A failure stops the program.
Url app_page(std::string_view path);

// Every URL of the asset scheme on localhost without a port. The handle is not used.
bool is_app_page(const AppHandle& app, const Url& url);
bool is_app_page(const Url& url);

// `path` is an app path or lies below one (byte for byte, case-sensitive).
bool is_app_path(std::string_view path);

// WHATWG origin equality; opaque origins never compare equal.
bool same_origin(const Url& a, const Url& b);

// Hands a URL to the default application without waiting for it; `failed` gets the opener's
// error text if opening fails, possibly later and on another thread.
using OpenFailed = std::function<void(const std::string& error)>;
using OpenWith = std::function<void(std::string_view url, OpenFailed failed)>;

// http, https and mailto go to the URL opener; anything else is only recorded.
void open_outside(const AppHandle& app, const Url& url);
void open_outside(const OpenWith& open, const Url& url);

// The handlers' decisions, with the opener given (the handlers pass the managed one).
bool decide_navigation(const OpenWith& open, const Url& web_origin, const Url& url);
kavuno::shell::NewWindowResponse decide_new_window(const OpenWith& open, const Url& web_origin,
                                                   const Url& url);

// The three handlers the main web view gets.
kavuno::shell::NavigationHandler navigation_handler(AppHandle app, Url web_origin);
kavuno::shell::NewWindowHandler new_window_handler(AppHandle app, Url web_origin);
kavuno::shell::PageLoadHandler page_load_handler();

}  // namespace kavuno_desktop_lib
