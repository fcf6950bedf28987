// WHATWG URL Pattern Standard: construction from a pattern string or a URLPatternInit, and
// matching URLs against the pattern.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/url.hpp"

namespace kavuno::base {

// The URLPatternInit dictionary: every member may be absent.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;

  friend bool operator==(const UrlPatternInit&, const UrlPatternInit&) = default;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

// Why a pattern did not compile (the standard's TypeError), with a readable message.
struct UrlPatternError {
  std::string message;
};

struct UrlPatternComponentResult {
  std::string input;
  // Group name and value, in the pattern's order; nullopt where the group did not take part.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;

  // The value of a named group; nullopt when there is no such group or it did not match.
  std::optional<std::string> group(std::string_view name) const;
};

using UrlPatternInput = std::variant<std::string, UrlPatternInit>;

struct UrlPatternResult {
  std::vector<UrlPatternInput> inputs;
  UrlPatternComponentResult protocol;
  UrlPatternComponentResult username;
  UrlPatternComponentResult password;
  UrlPatternComponentResult hostname;
  UrlPatternComponentResult port;
  UrlPatternComponentResult pathname;
  UrlPatternComponentResult search;
  UrlPatternComponentResult hash;
};

// The constructor string parser on its own: the components that a pattern string names, before
// any defaults or canonicalisation.
std::expected<UrlPatternInit, UrlPatternError> parse_url_pattern_constructor_string(
    std::string_view input);

class UrlPattern {
 public:
  // From a constructor string such as "https://example.com/:id", relative to `base_url` if given.
  static std::expected<UrlPattern, UrlPatternError> create(
      std::string_view input, std::optional<std::string_view> base_url = std::nullopt,
      UrlPatternOptions options = {});
  // From a URLPatternInit; absent components become "*".
  static std::expected<UrlPattern, UrlPatternError> create(const UrlPatternInit& init,
                                                           UrlPatternOptions options = {});

  // Matches a URL string (relative to `base_url` if given). A URL that does not parse matches
  // nothing.
  std::optional<UrlPatternResult> exec(
      std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;

  // Whether exec() would match, without building the result.
  bool test(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  bool test(const UrlPatternInit& input) const { return exec(input).has_value(); }
  bool test(const Url& url) const;

  // The normalized pattern strings.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;

  bool has_regexp_groups() const;

 private:
  struct Components;
  explicit UrlPattern(std::shared_ptr<const Components> c) : c_(std::move(c)) {}
  std::optional<UrlPatternResult> match(std::vector<UrlPatternInput> inputs,
                                        const std::string* values) const;

  std::shared_ptr<const Components> c_;  // immutable, so copies share it
};

}  // namespace kavuno::base
