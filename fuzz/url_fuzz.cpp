// Fuzzes the URL parser. Beyond not crashing: every URL that parses serializes to an href made of
// characters the serializer may leave unencoded, and re-parsing that href gives the same URL.
//
// Input: "<url>" parsed alone, or "<base>\0<reference>" with the reference joined to the base.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "escape.hpp"

namespace {

using kavuno::base::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const Url& url,
                       std::string_view detail) {
  fmt::print(stderr, "oracle: {}\n  input:  {}\n  href:   {}\n  detail: {}\n", what, escaped(input),
             escaped(url.href()), escaped(detail));
  std::abort();
}

// Spaces are left alone only inside an opaque path (its set is the C0 control set); nothing else
// outside printable ASCII may appear.
void check_href_characters(std::string_view input, const Url& url) {
  const std::string href = url.href();
  std::size_t opaque_begin = 0;
  std::size_t opaque_end = 0;
  if (url.has_opaque_path && !url.path.empty()) {
    opaque_begin = url.scheme.size() + 1;
    opaque_end = opaque_begin + url.path.size();
  }
  for (std::size_t i = 0; i < href.size(); ++i) {
    auto c = static_cast<unsigned char>(href[i]);
    bool in_opaque_path = i >= opaque_begin && i < opaque_end;
    if (c < 0x20 || c >= 0x7f || (c == ' ' && !in_opaque_path)) {
      fail("href holds a character the serializer must encode", input, url,
           "at byte " + std::to_string(i));
    }
  }
}

void check_round_trip(std::string_view input, const Url& url) {
  check_href_characters(input, url);
  const std::string href = url.href();
  auto again = kavuno::base::parse_url(href);
  if (!again) {
    fail("href does not re-parse", input, url, kavuno::base::message(again.error()));
  }
  if (!(*again == url)) fail("href re-parses to another URL", input, url, again->href());
  if (again->href() != href) fail("href is not stable", input, url, again->href());

  // The fragment setter encodes whatever it is given, so the URL stays serializable.
  Url copy = url;
  copy.set_fragment(input.substr(input.size() / 2));
  check_href_characters(input, copy);
  auto with_fragment = kavuno::base::parse_url(copy.href());
  if (!with_fragment || !(*with_fragment == copy)) {
    fail("href after set_fragment does not re-parse to the same URL", input, copy, copy.href());
  }

  // Origins serialize without trouble; a tuple origin serializes to a URL of that origin.
  auto origin = url.origin();
  std::string serialized = origin.serialize();
  if (!origin.is_opaque()) {
    auto origin_url = kavuno::base::parse_url(serialized);
    if (!origin_url || !(origin_url->origin() == origin)) {
      fail("origin serialization does not parse back to the origin", input, url, serialized);
    }
  } else if (origin == url.origin()) {
    fail("two opaque origins compare equal", input, url, serialized);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    if (auto url = kavuno::base::parse_url(input)) check_round_trip(input, *url);
    return 0;
  }
  auto base = kavuno::base::parse_url(input.substr(0, nul));
  if (!base) return 0;
  check_round_trip(input, *base);
  if (auto url = kavuno::base::join_url(*base, input.substr(nul + 1)))
    check_round_trip(input, *url);
  return 0;
}
