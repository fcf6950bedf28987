/*
 * Reads the updater settings from a JSON object into an UpdaterConfig and checks them. find looks
 * up each field under its camelCase name or its hyphenated form, and both at once is an error.
 * `endpoints` must be a list of URL strings and `pubkey` a string, and the five flags are booleans
 * that read as false when absent or null. from_json ends with validate, which refuses endpoints
 * other than https unless insecure transport is allowed.
 */
#include <fmt/format.h>

#include <string>

#include "plugins/updater/internal.hpp"

namespace kavuno::plugins::updater {
namespace {

using Kind = UpdateError::Kind;

UpdateError settings_error(std::string text) {
  return UpdateError::make(Kind::InvalidSettings, std::move(text));
}

// "allowDowngrades" -> "allow-downgrades"
std::string hyphenated(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The value under `key` or its hyphenated form; both present is an error.
std::expected<const nlohmann::json*, UpdateError> find(const nlohmann::json& obj,
                                                       std::string_view key) {
  const nlohmann::json* found = nullptr;
  auto a = obj.find(std::string(key));
  if (a != obj.end()) found = &*a;
  std::string alt = hyphenated(key);
  // A key without capitals has no second form, so it is not looked up twice or flagged as a
  // duplicate of itself.
  if (alt != key) {
    auto b = obj.find(alt);
    if (b != obj.end()) {
      if (found) return std::unexpected(settings_error(fmt::format("duplicate field `{}`", key)));
      found = &*b;
    }
  }
  return found;
}

std::expected<bool, UpdateError> read_bool(const nlohmann::json& obj, std::string_view key) {
  auto v = find(obj, key);
  if (!v) return std::unexpected(v.error());
  // An absent key and an explicit null both give false.
  if (!*v || (*v)->is_null()) return false;
  if (!(*v)->is_boolean())
    return std::unexpected(settings_error(fmt::format(
        "invalid type: {}, expected a boolean for `{}`", detail::describe_json(**v), key)));
  return (*v)->get<bool>();
}

}  // namespace

std::expected<UpdaterConfig, UpdateError> UpdaterConfig::from_json(const nlohmann::json& settings) {
  if (!settings.is_object())
    return std::unexpected(
        settings_error(fmt::format("invalid type: {}, expected the updater settings object",
                                   detail::describe_json(settings))));
  UpdaterConfig config;

  auto endpoints = find(settings, "endpoints");
  if (!endpoints) return std::unexpected(endpoints.error());
  // Missing or null endpoints leave the list empty without an error here; Updater::create refuses
  // an empty list.
  if (*endpoints && !(*endpoints)->is_null()) {
    if (!(*endpoints)->is_array())
      return std::unexpected(
          settings_error(fmt::format("invalid type: {}, expected a list of URLs for `endpoints`",
                                     detail::describe_json(**endpoints))));
    // The first entry that is not a string or not a parsable URL ends the parse, with that entry
    // named.
    for (const auto& e : **endpoints) {
      if (!e.is_string())
        return std::unexpected(settings_error(fmt::format(
            "invalid type: {}, expected a URL in `endpoints`", detail::describe_json(e))));
      auto url = base::parse_url(e.get<std::string>());
      if (!url)
        return std::unexpected(settings_error(fmt::format(
            "invalid endpoint {}: {}", e.get<std::string>(), base::message(url.error()))));
      config.endpoints.push_back(std::move(*url));
    }
  }

  auto pubkey = find(settings, "pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  // `pubkey` is required; null is not a string and is refused too.
  if (!*pubkey) return std::unexpected(settings_error("missing field `pubkey`"));
  if (!(*pubkey)->is_string())
    return std::unexpected(settings_error(fmt::format(
        "invalid type: {}, expected a string for `pubkey`", detail::describe_json(**pubkey))));
  config.pubkey = (*pubkey)->get<std::string>();

  // Member pointers let one loop read each flag into its own field.
  struct Flag {
    std::string_view key;
    bool UpdaterConfig::*field;
  };
  static constexpr Flag flags[] = {
      {"dangerousInsecureTransportProtocol", &UpdaterConfig::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", &UpdaterConfig::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", &UpdaterConfig::dangerous_accept_invalid_hostnames},
      {"allowDowngrades", &UpdaterConfig::allow_downgrades},
      {"requireSignedVersion", &UpdaterConfig::require_signed_version},
  };
  for (const auto& f : flags) {
    auto v = read_bool(settings, f.key);
    if (!v) return std::unexpected(v.error());
    config.*f.field = *v;
  }

  if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
  return config;
}

std::expected<void, UpdateError> UpdaterConfig::validate() const {
  // The insecure-transport flag skips the check; otherwise any endpoint whose scheme is not
  // "https", such as "http", gives InsecureEndpoint.
  if (dangerous_insecure_transport_protocol) return {};
  for (const auto& e : endpoints) {
    if (e.scheme != "https") return std::unexpected(UpdateError::make(Kind::InsecureEndpoint));
  }
  return {};
}

}  // namespace kavuno::plugins::updater
