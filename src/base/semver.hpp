// Semantic Versioning 2.0: strict parsing, printing, and the update order.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavuno::base {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build-metadata identifiers, in order

  std::string to_string() const;

  // Equality over every field, build metadata included.
  friend bool operator==(const Version&, const Version&) = default;
};

// Why a version text did not parse; the text says where and what.
struct VersionError {
  std::string message;
};

std::expected<Version, VersionError> parse_version(std::string_view text);

// SemVer precedence: build metadata does not count, so "1.0.0+1" and "1.0.0+2" rank equal.
std::strong_ordering precedence(const Version& a, const Version& b);

// The total order used to decide on updates: SemVer precedence, then build metadata last
// (none ranks below any).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace kavuno::base
