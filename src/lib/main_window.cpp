#include "lib/main_window.hpp"

#include <unictype.h>

#include <fmt/format.h>

#include "lib/navigation.hpp"
#include "shell/fatal.hpp"

extern "C" const char* const kavuno_marker_js;
extern "C" const char* const kavuno_title_band_js;

namespace kavuno_desktop_lib {

using kavuno::base::Url;
namespace shell = kavuno::shell;

std::string_view marker_script_template() { return kavuno_marker_js; }
std::string_view title_band_script() { return kavuno_title_band_js; }

namespace {

// Decodes one UTF-8 character at `i`; invalid bytes come back as themselves (< 0x100).
char32_t next_char(std::string_view s, std::size_t& i, std::size_t& length) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte picks the sequence length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives
  // 4. A continuation byte or 0xF8..0xFF gives 0 and is treated as invalid. For example, 0xE2 >> 4
  // == 14, so 0xE2 starts three bytes.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the string is also treated as a single invalid byte.
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return b;
  }
  // The lead byte keeps only its payload bits, and each continuation byte shifts in six more. E2
  // 82 AC goes 0x2, then 0x82, then 0x20AC.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    // On a non-continuation byte only the lead byte is consumed, so the next call restarts at the
    // byte that broke the sequence.
    if ((cb & 0xC0) != 0x80) {
      length = 1;
      return b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  length = n;
  return c;
}

bool printable(char32_t c) {
  if (c == U' ') return true;
  // Control, format, unassigned, private-use, surrogate, and separators other than the space.
  uc_general_category_t hidden = uc_general_category_or(
      uc_general_category_or(uc_general_category_or(UC_CATEGORY_Cc, UC_CATEGORY_Cf),
                             uc_general_category_or(UC_CATEGORY_Cn, UC_CATEGORY_Co)),
      uc_general_category_or(UC_CATEGORY_Cs, UC_CATEGORY_Z));
  return !uc_is_general_category(static_cast<ucs4_t>(c), hidden);
}

}  // namespace

std::string js_string_literal(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    std::size_t length = 1;
    char32_t c = next_char(value, i, length);
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (printable(c))
          out.append(value.substr(i, length));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += length;
  }
  return out + "\"";
}

std::string fill_marker_script(std::string_view tmpl, const std::array<std::string, 4>& literals,
                               std::string_view title_band) {
  std::string out;
  out.reserve(tmpl.size() + title_band.size() + 256);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Only a single digit 0..4 between braces is a placeholder; "{5}" and "{10}" are copied as
    // they stand.
    if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
        tmpl[i + 1] <= '4') {
      int n = tmpl[i + 1] - '0';
      out += n == 4 ? std::string(title_band) : literals[n];
      // Skips the digit and the closing brace; the inserted text is never scanned, so braces
      // inside values stay literal.
      i += 2;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string marker_script(const Url& web_origin, bool overlay) {
  // The site of the app page base is its scheme, host and port, with no path.
  std::string asset_origin = site(app_page(""));
  auto start = kavuno::base::join_url(web_origin, START_PATH);
  if (!start)
    shell::fatal(
        fmt::format("START_PATH는 올바른 경로다: {}", kavuno::base::message(start.error())));
  // The web origin is serialized without a path, while the start URL is START_PATH joined onto it,
  // e.g. "/dashboard".
  std::string origin = web_origin.origin().serialize();
  std::string mode = overlay ? "windows-overlay" : "mac-band";
  // The literals map to placeholders in order: {0} asset origin, {1} web origin, {2} start URL,
  // {3} band mode. {4} is the title-band script inserted unescaped.
  return fill_marker_script(marker_script_template(),
                            {js_string_literal(asset_origin), js_string_literal(origin),
                             js_string_literal(start->href()), js_string_literal(mode)},
                            title_band_script());
}

std::expected<shell::Window, shell::ShellError> build_main(const shell::AppHandle& app,
                                                           const Url& web_origin, bool overlay) {
  // The window and its web view share MAIN_LABEL, which show_main and reload look up as "main".
  shell::WindowBuilder window{std::string(MAIN_LABEL)};
  shell::WebviewBuilder webview{std::string(MAIN_LABEL), shell::WebviewUrl::app("index.html")};
  window.title = std::string(MAIN_TITLE);
  window.inner_size = shell::LogicalSize{1280, 820};
  window.min_inner_size = shell::LogicalSize{900, 700};
  window.background_color = BACKGROUND;
  window.center = true;
  webview.background_color = BACKGROUND;
  // marker_script can end the program through fatal if START_PATH does not join onto the web
  // origin, and it does so before any window exists.
  webview.initialization_scripts.push_back({marker_script(web_origin, overlay), true});
  webview.on_navigation = navigation_handler(app, web_origin);
  webview.on_new_window = new_window_handler(app, web_origin);
  webview.on_page_load = page_load_handler();
  // The overlay band removes native decorations entirely. The other branch keeps the native frame
  // but overlays the title bar, hides the title and moves the window buttons to TRAFFIC_LIGHTS.
  if (overlay) {
    window.decorations = false;
  } else {
    window.title_bar_style = shell::TitleBarStyle::Overlay;
    window.hidden_title = true;
    webview.traffic_light_position = TRAFFIC_LIGHTS;
  }
  return app.build_window(std::move(window), std::move(webview));
}

}  // namespace kavuno_desktop_lib
