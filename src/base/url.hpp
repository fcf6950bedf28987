// WHATWG URL Standard: the basic URL parser, the serializer, origins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavuno::base {

// Why a parse failed. `message()` is the text shown in diagnostics.
enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  Overflow,
  InvalidScheme,  // only from a state override
};
std::string_view message(UrlError e);

// An origin: a (scheme, host, port) tuple, or opaque. Each opaque origin is equal only to itself.
class Origin {
 public:
  // A port equal to the scheme's default is dropped, so it compares equal to no port.
  static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);
  static Origin opaque();  // a new, unique opaque origin

  bool is_opaque() const { return opaque_id_ != 0; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // serialized host
  std::optional<std::uint16_t> port() const { return port_; }
  std::string serialize() const;  // "null" when opaque; default port omitted

  friend bool operator==(const Origin& a, const Origin& b);

 private:
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::uint64_t opaque_id_ = 0;
};

// The basic URL parser's states, for parsing with a state override (setters, URL Pattern).
enum class UrlState {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialized host; "" is the empty host; IPv6 in brackets
  std::optional<std::uint16_t> port;  // never the scheme's default port
  bool has_opaque_path = false;
  // The serialized path, "/" before each segment: "" has no segment, "/" one empty segment. One
  // string, so a path of many segments costs what its bytes cost. An opaque path is kept as is.
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  std::string href() const;  // the URL serializer
  std::string href_without_fragment() const;

  // The URL API's getters.
  std::string protocol() const;   // "https:"
  std::string host_port() const;  // the `host` getter
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."

  // A new Origin every call; for opaque origins two calls never compare equal.
  Origin origin() const;

  // Sets (or with nullopt removes) the fragment, percent-encoding with the fragment set.
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url&, const Url&) = default;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

std::expected<Url, UrlError> parse_url(std::string_view input);
std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base);
// Resolves a reference against a base URL.
inline std::expected<Url, UrlError> join_url(const Url& base, std::string_view reference) {
  return parse_url(reference, base);
}

// The basic URL parser with a state override, run on an existing URL. Returns false on failure
// (the URL may then be partly changed, as the standard allows).
bool parse_with_state_override(std::string_view input, Url& url, UrlState state_override);

// The host parser; `is_opaque` for non-special schemes. Returns the serialized host.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque);

// Percent-decodes bytes: "%" and two hex digits become that byte; everything else is kept.
std::string percent_decode(std::string_view in);

// UTS #46 ToASCII as the URL Standard's "domain to ASCII" uses it (beStrict false).
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace kavuno::base
