// Fuzzes the semantic-version parser and the update order. Beyond not crashing: a text that parses
// prints back unchanged and parses again to the same version; the order is a total order that
// ties only equal versions.
//
// Input: up to three version texts separated by "\0".

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "escape.hpp"

namespace {

using kavuno::base::Version;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
  fmt::print(stderr, "oracle: {}\n  input:  {}\n  detail: {}\n", what, escaped(input),
             escaped(detail));
  std::abort();
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Version> versions;
  std::string_view rest = input;
  for (int i = 0; i < 3; ++i) {
    std::size_t nul = rest.find('\0');
    std::string_view text = rest.substr(0, nul);
    auto v = kavuno::base::parse_version(text);
    if (v) {
      if (v->to_string() != text) fail("a version does not print back unchanged", input, text);
      auto again = kavuno::base::parse_version(v->to_string());
      if (!again || !(*again == *v)) fail("a printed version parses differently", input, text);
      versions.push_back(std::move(*v));
    } else if (v.error().message.empty()) {
      fail("an error without a message", input, text);
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  for (const auto& a : versions) {
    if (kavuno::base::compare(a, a) != 0)
      fail("a version is not equal to itself", input, a.to_string());
    for (const auto& b : versions) {
      auto ab = kavuno::base::compare(a, b);
      if (ab != reversed(kavuno::base::compare(b, a)))
        fail("the order is not antisymmetric", input, a.to_string() + " " + b.to_string());
      if ((ab == 0) != (a == b))
        fail("the order ties unequal versions", input, a.to_string() + " " + b.to_string());
      for (const auto& c : versions) {
        if (ab < 0 && kavuno::base::compare(b, c) < 0 && !(kavuno::base::compare(a, c) < 0))
          fail("the order is not transitive", input,
               a.to_string() + " " + b.to_string() + " " + c.to_string());
      }
    }
  }
  return 0;
}
