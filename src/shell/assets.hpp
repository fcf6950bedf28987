// Serving the asset scheme from the context's asset table (pure: no toolkit).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace kavuno::shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides content-type
  std::string body;
};

// The request path of an asset-scheme URL: the text before "?"/"#" without the asset origin,
// one trailing "/" dropped, percent-decoded (invalid UTF-8 replaced); "" becomes "index.html",
// otherwise one leading "/" is dropped.
std::string asset_request_path(std::string_view url);

// The keys tried for a request path, in order: the path, path.html, path/index.html, index.html,
// each with a leading "/".
std::vector<std::string> asset_fallback_keys(std::string_view path);

// Decodes a whole Brotli stream; nullopt when it does not decode.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

// The answer to a request for `url`: the first key of the fallback chain found and decoded,
// status 200; else status 500 with "asset not found: <path>".
AssetResponse serve_asset(const AssetTable& assets, std::string_view url);

}  // namespace kavuno::shell
