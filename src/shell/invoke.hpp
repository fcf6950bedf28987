// Deciding a page call: plug-in command names, where a call comes from, the authority's answer
// and the refusal texts. Pure: the IPC bridge of the backend feeds it, AppInner routes the result.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "shell/authority.hpp"

namespace kavuno::shell {

// Fetches data a plug-in sent to a page channel; passes without a grant.
inline constexpr std::string_view CHANNEL_FETCH_COMMAND = "plugin:__KAVUNO_CHANNEL__|fetch";

// "plugin:<plugin>|<command>[|...]": the plug-in up to the first "|", the command up to the next
// "|" or the end (empty without a "|").
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Local for pages of the asset scheme's origin, remote with the page's full URL otherwise.
RequestOrigin classify_origin(const base::Url& page);

// Where an allowed call goes: a plug-in's command, or (absent) the application's own handler.
struct CallRoute {
  std::optional<PluginCommand> plugin;
};

// The route of a call, or its refusal text "Command <name> not allowed by ACL". The views in the
// route point into `command`.
std::expected<CallRoute, std::string> decide_call(const CommandAuthority& authority,
                                                  std::string_view command, std::string_view window,
                                                  std::string_view webview,
                                                  const RequestOrigin& origin);

// The refusal of an allowed call that no handler takes: "Command <name> not found", naming the
// command part of a plug-in command.
std::string not_found_text(std::string_view command);

// A bridge message is held only within these bounds.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 32;

// Parses JSON text from the web process; nullopt when it is too long, nests too deeply or does
// not parse.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text);

}  // namespace kavuno::shell
