// Fuzzes the URL Pattern constructor. Beyond not crashing: a pattern that compiles can be built
// again from its own normalized component strings, giving the same strings, and matching URLs
// against it does not crash.
//
// Input: first byte's low bit = ignore case; then "<pattern>" or "<pattern>\0<base URL>".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url_pattern.hpp"
#include "escape.hpp"

namespace {

using kavuno::base::UrlPattern;
using kavuno::base::UrlPatternInit;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
  fmt::print(stderr, "oracle: {}\n  input:  {}\n  detail: {}\n", what, escaped(input),
             escaped(detail));
  std::abort();
}

// The component strings as the pattern holds them.
UrlPatternInit components(const UrlPattern& p) {
  UrlPatternInit init;
  init.protocol = p.protocol();
  init.username = p.username();
  init.password = p.password();
  init.hostname = p.hostname();
  init.port = p.port();
  init.pathname = p.pathname();
  init.search = p.search();
  init.hash = p.hash();
  return init;
}

std::string describe(const UrlPatternInit& i) {
  return *i.protocol + " | " + *i.username + " | " + *i.password + " | " + *i.hostname + " | " +
         *i.port + " | " + *i.pathname + " | " + *i.search + " | " + *i.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kavuno::base::UrlPatternOptions options;
  options.ignore_case = (data[0] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view pattern_text = input;
  std::optional<std::string_view> base;
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    pattern_text = input.substr(0, nul);
    base = input.substr(nul + 1);
  }

  (void)kavuno::base::parse_url_pattern_constructor_string(pattern_text);
  auto pattern = UrlPattern::create(pattern_text, base, options);
  if (!pattern) return 0;

  // Matching: the pattern text itself, relative to the base, and a few fixed URLs.
  // Custom regexp groups run on a backtracking regex engine that is exponential on purpose-built
  // inputs, so only short URLs go to those.
  if (!pattern->has_regexp_groups()) (void)pattern->exec(pattern_text, base);
  for (std::string_view url : {"https://app.kavuno.example/a/b?c=d#e", "kavuno://localhost/",
                               "http://[::1]:8080/", "data:text/plain,x"}) {
    (void)pattern->test(url);
  }
  // Tabs and newlines vanish from fixed text when it is canonicalized, which can leave two
  // wildcards side by side that read back differently ("*" "**" -> "***"); the standard's
  // pattern-string generator does not guard against that, so such inputs skip the round trip.
  if (pattern_text.find_first_of("\t\n\r") != std::string_view::npos) return 0;

  UrlPatternInit normalized = components(*pattern);
  // A URLPatternInit drops one trailing ':' from the protocol and one leading '?' or '#' from the
  // search and hash, so give it those back.
  UrlPatternInit init = normalized;
  *init.protocol += ':';
  init.search = "?" + *init.search;
  init.hash = "#" + *init.hash;
  auto again = UrlPattern::create(init, options);
  if (!again) fail("normalized components do not compile", input, again.error().message);
  UrlPatternInit recompiled = components(*again);
  // The default port is dropped before canonicalisation, so "http://h:80x/" keeps a port
  // pattern of "80" that a second pass drops.
  if (auto d = kavuno::base::default_port(*normalized.protocol);
      d && *normalized.port == std::to_string(*d) && recompiled.port == "") {
    recompiled.port = normalized.port;
  }
  if (!(recompiled == normalized)) {
    fail("normalized components change when compiled again", input,
         describe(normalized) + "  ->  " + describe(recompiled));
  }

  return 0;
}
