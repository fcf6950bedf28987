// The main window: its attributes, its web view's first page and the filled marker script.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace kavuno_desktop_lib {

// The path first opened on the web origin.
inline constexpr std::string_view START_PATH = "/dashboard";
// Where the window buttons sit inside the title band, in logical pixels.
inline constexpr kavuno::shell::LogicalPosition TRAFFIC_LIGHTS{12, 18};
inline constexpr kavuno::shell::Color BACKGROUND{0xFA, 0xF8, 0xF3, 0xFF};
inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view MAIN_TITLE = "로미네";

// The page scripts, as stored (embedded at build time).
std::string_view marker_script_template();
std::string_view title_band_script();

// `value` between double quotes, with backslash, double quote, tab, CR, LF and NUL escaped, and
// every other non-printable character written as \u{hex}.
std::string js_string_literal(std::string_view value);

// MARKER_SCRIPT with {0}..{3} as string literals and {4} verbatim; placeholders are replaced in
// one pass, so text inside the values is never replaced again.
std::string fill_marker_script(std::string_view tmpl, const std::array<std::string, 4>& literals,
                               std::string_view title_band);

// The five values for a web origin and band mode, filled into the stored template.
std::string marker_script(const kavuno::base::Url& web_origin, bool overlay);

// Builds the window "main" with its web view on the app page. `overlay` selects the
// "windows-overlay" band (no decorations); false, the "mac-band" band.
std::expected<kavuno::shell::Window, kavuno::shell::ShellError> build_main(
    const kavuno::shell::AppHandle& app, const kavuno::base::Url& web_origin, bool overlay);

}  // namespace kavuno_desktop_lib
