/*
 * Parses the constructor string, rejects a text with no protocol, widens empty or unset search and
 * hash and an empty or "/" pathname to "*", then compiles with default options.
 */
#include "base/remote_pattern.hpp"

#include <fmt/format.h>

namespace kavuno::base {

std::expected<UrlPattern, UrlPatternError> compile_remote_url_pattern(std::string_view text) {
  auto init = parse_url_pattern_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  if (!init->protocol) {
    return std::unexpected(
        UrlPatternError{fmt::format("a remote URL pattern needs a scheme: \"{}\"", text)});
  }
  auto widen = [](std::optional<std::string>& component) {
    if (!component || component->empty()) component = std::string(1, '*');
  };
  widen(init->search);
  widen(init->hash);
  // value_or makes an unset pathname count as empty, so it is widened too.
  if (init->pathname.value_or("").empty() || init->pathname == "/")
    init->pathname = std::string(1, '*');
  return UrlPattern::create(*init);
}

}  // namespace kavuno::base
