// The program's rule for the URL patterns of remote command grants, on top of the URL Pattern
// Standard: a pattern text that leaves the search or the hash empty or unset matches any search
// or hash, and an empty pathname or a pathname of "/" matches any path. So "https://host/*"
// matches every URL of that origin and nothing of another scheme, host or port.
#pragma once

#include <expected>
#include <string_view>

#include "base/url_pattern.hpp"

namespace kavuno::base {

std::expected<UrlPattern, UrlPatternError> compile_remote_url_pattern(std::string_view text);

}  // namespace kavuno::base
