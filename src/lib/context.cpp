/*
 * Fills a shell::Context from the constants here, the generated tables and a ContextInputs: the
 * config and package info, the command authority built from the manifests and the generated grant
 * rows, and the window icons. Remote grant URLs are the generated templates with the web origin
 * put in, then compiled as URL patterns. A failing label, URL pattern or version parse throws
 * ContextError through unexpected_error, so no partly built context is returned.
 */
#include "lib/context.hpp"
#include "lib/identifier.hpp"

#include <utility>

#include "base/remote_pattern.hpp"
#include "lib/context_data.hpp"
#include "lib/context_manifests.hpp"
#include "lib/settings.hpp"
#include "shell/error.hpp"

namespace kavuno_desktop_lib {
namespace {

using kavuno::shell::CommandAuthority;
using kavuno::shell::Grant;
using kavuno::shell::LabelPattern;
using kavuno::shell::RemoteUrlPattern;
using kavuno::shell::ResolvedGrants;

constexpr std::string_view VERSION_TEXT = "0.1.2";
constexpr std::string_view AUTHORS = "로미네";
constexpr std::string_view DESCRIPTION = "로미네 데스크톱 — 「내 기록」 웹을 감싼 창";
constexpr std::string_view PACKAGE_NAME = "kavuno-desktop";

// The message reads like "unexpected error result: UrlPatternError(...)", with the parse message
// in debug_quoted form between the parentheses.
[[noreturn]] void unexpected_error(std::string_view kind, std::string_view message) {
  throw ContextError("unexpected error result: " + std::string(kind) + "(" +
                     kavuno::shell::debug_quoted(message) + ")");
}

LabelPattern compile_label(std::string_view glob) {
  auto pattern = LabelPattern::compile(glob);
  if (!pattern) unexpected_error("LabelPatternError", pattern.error());
  return std::move(*pattern);
}

RemoteUrlPattern compile_remote(std::string text) {
  auto pattern = kavuno::base::compile_remote_url_pattern(text);
  if (!pattern) unexpected_error("UrlPatternError", pattern.error().message);
  // The lambda owns the compiled pattern, so the grant keeps it alive; the text is kept beside it
  // as written.
  return RemoteUrlPattern(std::move(text),
                          [p = std::move(*pattern)](std::string_view url) { return p.test(url); });
}

std::string remote_text(std::string_view templ, std::string_view web_origin) {
  std::string out(templ);
  auto at = out.find(generated::WEB_ORIGIN_PLACEHOLDER);
  if (at != std::string::npos) {
    out.replace(at, generated::WEB_ORIGIN_PLACEHOLDER.size(), web_origin);
  }
  return out;
}

ResolvedGrants build_grants(std::string_view web_origin) {
  ResolvedGrants grants;
  for (std::size_t i = 0; i < generated::RESOLVED_GRANT_COUNT; ++i) {
    const auto& row = generated::RESOLVED_GRANTS[i];
    Grant grant;
    // An empty remote URL marks a local grant, which leaves grant.remote at its default.
    if (!row.remote_url.empty())
      grant.remote = compile_remote(remote_text(row.remote_url, web_origin));
    for (auto w : row.windows) grant.windows.push_back(compile_label(w));
    for (auto v : row.webviews) grant.webviews.push_back(compile_label(v));
    // Rows go to the denied or allowed map by their flag and are appended under their command, so
    // each command keeps the rows' order.
    auto& map = row.deny ? grants.denied : grants.allowed;
    map[std::string(row.command)].push_back(std::move(grant));
  }
  return grants;
}

nlohmann::json updater_settings() {
  return nlohmann::json{
      {"endpoints", nlohmann::json::array({std::string(UPDATE_ENDPOINT)})},
      {"pubkey", std::string(UPDATER_PUBKEY)},
      {"windows", {{"installMode", "quiet"}}},
  };
}

}  // namespace

ContextInputs compiled_inputs() { return ContextInputs{VERSION_TEXT, WEB_ORIGIN}; }

kavuno::shell::Context build_context(kavuno::shell::AssetTable assets) {
  return build_context(std::move(assets), compiled_inputs());
}

kavuno::shell::Context build_context(kavuno::shell::AssetTable assets,
                                     const ContextInputs& inputs) {
  kavuno::shell::Context context;
  auto& config = context.config;

  config.product_name = "로미네";
  config.main_binary_name = "kavuno";
  config.version = std::string(inputs.version);
  config.identifier = IDENTIFIER;

  // Application and security settings stay at their defaults: no windows from configuration.
  config.app = {};

  config.build.frontend_dist = "../offline";
  config.build.dev_tools = 0;
  config.build.compress_assets = 1;

  config.bundle.active = true;
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  config.plugins.insert_or_assign("updater", updater_settings());

  context.assets = std::move(assets);

  context.package_info.name = "로미네";
  context.package_info.authors = AUTHORS;
  context.package_info.description = DESCRIPTION;
  context.package_info.package_name = PACKAGE_NAME;
  // The version is parsed here as well, so a bad inputs.version throws even though config.version
  // took the text as it is.
  auto version = kavuno::base::parse_version(inputs.version);
  if (!version) unexpected_error("VersionError", version.error().message);
  context.package_info.version = std::move(*version);

  auto manifests = build_manifests();
  auto grants = build_grants(inputs.web_origin);
  context.authority = CommandAuthority(std::move(manifests), std::move(grants));

  // The default icon and each entry of the generated icon table are spans over the generated RGBA
  // bytes, with their dimensions.
  context.default_window_icon = kavuno::shell::Image{
      generated::DEFAULT_ICON_WIDTH, generated::DEFAULT_ICON_HEIGHT,
      std::span<const std::uint8_t>(generated::DEFAULT_ICON_RGBA, generated::DEFAULT_ICON_SIZE)};
  for (const auto& row : std::span(generated::ICONS, generated::ICON_COUNT))
    context.window_icons.push_back(kavuno::shell::Image{
        row.width, row.height, std::span<const std::uint8_t>(row.rgba, row.size)});
  return context;
}

}  // namespace kavuno_desktop_lib
