/*
 * Decides whether a page's command call may run and parses what it carries. parse_plugin_command
 * splits "plugin:" names, classify_origin marks pages served from the asset base URL as local, and
 * decide_call combines the two with the authority's grants to decide whether an ACL match is
 * required. parse_bounded_json rejects oversized or too deeply nested messages before parsing
 * them.
 */
#include "shell/invoke.hpp"

#include <fmt/format.h>

#include "shell/window.hpp"

namespace kavuno::shell {

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view PREFIX = "plugin:";
  if (!name.starts_with(PREFIX)) return std::nullopt;
  name.remove_prefix(PREFIX.size());
  auto bar = name.find('|');
  // For example, "plugin:fs|read" gives {"fs", "read"}, "plugin:fs" gives {"fs", empty}, and
  // "plugin:a|b|c" gives {"a", "b"}. The views point into the caller's text.
  if (bar == std::string_view::npos) return PluginCommand{name, {}};
  std::string_view rest = name.substr(bar + 1);
  return PluginCommand{name.substr(0, bar), rest.substr(0, rest.find('|'))};
}

RequestOrigin classify_origin(const base::Url& page) {
  // The only scheme the shell serves itself; its pages live on one host without a port.
  static const base::Url asset = *base::parse_url(ASSET_BASE_URL);
  if (page.scheme == asset.scheme && page.host == asset.host && page.port == asset.port)
    return RequestOrigin::local();
  return RequestOrigin::remote(page.href());
}

std::expected<CallRoute, std::string> decide_call(const CommandAuthority& authority,
                                                  std::string_view command, std::string_view window,
                                                  std::string_view webview,
                                                  const RequestOrigin& origin) {
  auto plugin = parse_plugin_command(command);
  // The ACL applies to plugin commands, to remote pages, and to any page once the grants carry an
  // app manifest; the channel fetch command is always exempt.
  bool required = (plugin || !origin.is_local() || authority.grants().has_app_manifest) &&
                  command != CHANNEL_FETCH_COMMAND;
  if (required && authority.resolve_access(command, window, webview, origin).empty())
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
  return CallRoute{plugin};
}

std::string not_found_text(std::string_view command) {
  auto plugin = parse_plugin_command(command);
  return fmt::format("Command {} not found", plugin ? plugin->command : command);
}

std::optional<nlohmann::json> parse_bounded_json(std::string_view text) {
  if (text.size() > MAX_MESSAGE_BYTES) return std::nullopt;
  // Depth is checked on the text first, so the parser never recurses past the bound.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_MESSAGE_DEPTH) return std::nullopt;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kavuno::shell
