/*
 * Checks the semantic-version parser, printer and comparisons. parse_version turns text into a
 * Version of three unsigned 64-bit numbers plus pre-release and build identifier lists, or returns
 * an error whose message names the problem and its byte offset; to_string must reproduce the input
 * exactly. compare is a total order that also ranks build metadata, precedence is the same order
 * with build metadata ignored, and operator== must agree with compare reporting equal.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavuno::base {
namespace {

// Parses text expected to be valid; on failure it records a non-fatal failure with the parser's
// message and returns a default Version, so the calling loop goes on to the remaining cases.
Version must_parse(std::string_view text) {
  auto v = parse_version(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v.value_or(Version{});
}

TEST(Semver, ValidTextsParseIntoTheirPartsAndPrintBackUnchanged) {
  struct Case {
    std::string text;
    Version want;
  };
  // 18446744073709551615 is 2^64-1, the largest major accepted; a pre-release identifier of any
  // length is kept as text, and build identifiers such as "001" keep their leading zeros.
  const std::vector<Case> cases = {
      {"0.1.2", {0, 1, 2, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1.0", {1, 0, 0, {"alpha", "1", "0"}, {}}},
      {"1.0.0-0A.is.legal", {1, 0, 0, {"0A", "is", "legal"}, {}}},
      {"1.0.0--", {1, 0, 0, {"-"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-99999999999999999999999", {1, 0, 0, {"99999999999999999999999"}, {}}},
      {"1.0.0+001", {1, 0, 0, {}, {"001"}}},
      {"1.0.0+build.1-aef.1-its-okay", {1, 0, 0, {}, {"build", "1-aef", "1-its-okay"}}},
      {"1.0.0-rc.1+build.01", {1, 0, 0, {"rc", "1"}, {"build", "01"}}},
      {"0.1.2+7", {0, 1, 2, {}, {"7"}}},
  };
  for (const auto& c : cases) {
    Version v = must_parse(c.text);
    EXPECT_EQ(v, c.want) << c.text;
    // Round trip: printing must give back the exact input, so no part is normalised.
    EXPECT_EQ(v.to_string(), c.text);
  }
}

TEST(Semver, InvalidTextsFailWithAMessageSayingWhatAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets are zero-based: in "1.2.3-a..b" the dots sit at bytes 7 and 8, so the empty identifier
  // is reported at byte 8; unprintable bytes are shown as \x escapes.
  const std::vector<Case> cases = {
      {"", "invalid version \"\": empty text at byte 0"},
      {"1", "invalid version \"1\": expected '.' after the major version, found the end at byte 1"},
      {"1.2", "expected '.' after the minor version, found the end at byte 3"},
      {"1.2.", "expected the patch version, found the end at byte 4"},
      {"1.2.3.4", "unexpected character '.' after the patch version at byte 5"},
      {"v1.2.3", "expected the major version, found 'v' at byte 0"},
      {"V0.2.0", "expected the major version, found 'V' at byte 0"},
      {" 1.2.3", "expected the major version, found ' ' at byte 0"},
      {"1.2.3 ", "unexpected character ' ' after the patch version at byte 5"},
      {"01.2.3", "the major version has a leading zero at byte 0"},
      {"1.02.3", "the minor version has a leading zero at byte 2"},
      {"1.2.00", "the patch version has a leading zero at byte 4"},
      {"-1.2.3", "expected the major version, found '-' at byte 0"},
      {"1.2.3-", "empty identifier in the pre-release at byte 6"},
      {"1.2.3-a..b", "empty identifier in the pre-release at byte 8"},
      {"1.2.3-a.", "empty identifier in the pre-release at byte 8"},
      {"1.2.3-01", "numeric identifier \"01\" in the pre-release has a leading zero at byte 6"},
      {"1.2.3-rc.00", "numeric identifier \"00\" in the pre-release has a leading zero at byte 9"},
      {"1.2.3+", "empty identifier in the build metadata at byte 6"},
      {"1.2.3+a..b", "empty identifier in the build metadata at byte 8"},
      {"1.2.3-a+b+c", "invalid character '+' in the build metadata at byte 9"},
      {"1.2.3-a_b", "invalid character '_' in the pre-release at byte 7"},
      {"1.2.3+é", "invalid character '\\xc3' in the build metadata at byte 6"},
      {"1.2.3-\x01", "invalid character '\\x01' in the pre-release at byte 6"},
      {"18446744073709551616.0.0", "the major version is too large at byte 0"},
      {"1.99999999999999999999.0", "the minor version is too large at byte 2"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    // Matched as a substring, so most cases give only the tail of the full message, without the
    // invalid version "..." prefix.
    EXPECT_NE(v.error().message.find(c.message), std::string::npos)
        << c.text << " gave: " << v.error().message;
  }
  // Embedded NUL is reported, not treated as the end.
  EXPECT_FALSE(parse_version(std::string_view("1.2.3\0", 6)).has_value());
}

TEST(Semver, EqualityIncludesBuildMetadata) {
  EXPECT_EQ(must_parse("1.2.3-a+b"), must_parse("1.2.3-a+b"));
  EXPECT_NE(must_parse("1.2.3+b"), must_parse("1.2.3"));
  // Build identifiers count as different when spelled differently, even though 1 and 01 have the
  // same numeric value.
  EXPECT_NE(must_parse("1.2.3+1"), must_parse("1.2.3+01"));
  EXPECT_NE(must_parse("1.2.3-a"), must_parse("1.2.3"));
}

TEST(Semver, CompareIsATotalOrderWithBuildMetadataDecidingLast) {
  // Each pair is lower < higher.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"0.1.2", "0.1.2+1"},
      {"0.1.2", "0.2.0-beta.1"},
      {"0.1.2-rc.1", "0.1.2"},
      {"0.1.2", "0.1.3"},
      {"0.9.9", "1.0.0"},
      {"1.9.0", "1.10.0"},
      {"1.0.9", "1.0.10"},
      {"1.0.0", "18446744073709551615.0.0"},
      // SemVer 2.0's own example chain.
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      // Pre-release identifiers: numbers by value, also past 64 bits; numbers below others.
      {"1.0.0-9", "1.0.0-10"},
      {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
      {"1.0.0-999", "1.0.0-a"},
      {"1.0.0-999", "1.0.0-0a"},
      {"1.0.0-B", "1.0.0-a"},
      {"1.0.0--", "1.0.0-0a"},
      // Pre-release decides before build metadata.
      {"1.0.0-a+zzz", "1.0.0-b"},
      {"1.0.0-rc.1+9", "1.0.0"},
      // Build metadata: none below any; numbers by value, then more leading zeros higher.
      {"1.0.0", "1.0.0+0"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+1", "1.0.0+01"},
      {"1.0.0+01", "1.0.0+001"},
      {"1.0.0+0", "1.0.0+00"},
      {"1.0.0+99", "1.0.0+0100"},
      {"1.0.0+99999999999999999999", "1.0.0+100000000000000000000"},
      {"1.0.0+999", "1.0.0+a"},
      {"1.0.0+Z", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.0"},
      {"1.0.0+a.1", "1.0.0+a.1.a"},
      {"1.0.0+build.2", "1.0.0+build.10"},
      {"1.0.0-a+1", "1.0.0-a+2"},
  };
  // Each pair is checked in both directions and against itself, so every listed value is tested
  // for asymmetry and reflexivity.
  for (const auto& [lo, hi] : pairs) {
    Version a = must_parse(lo);
    Version b = must_parse(hi);
    EXPECT_EQ(compare(a, b), std::strong_ordering::less) << lo << " < " << hi;
    EXPECT_EQ(compare(b, a), std::strong_ordering::greater) << hi << " > " << lo;
    EXPECT_EQ(compare(a, a), std::strong_ordering::equal) << lo;
    // Precedence is the same order with build metadata left out: "1.0.0+1" ranks as "1.0.0".
    Version bare_a = a, bare_b = b;
    bare_a.build.clear();
    bare_b.build.clear();
    // Clearing build on copies gives the expected precedence: for {"0.1.2", "0.1.2+1"} both copies
    // become 0.1.2, so precedence must report equal while compare reports less.
    EXPECT_EQ(precedence(a, b), compare(bare_a, bare_b)) << lo << " vs " << hi;
  }
}

TEST(Semver, CompareCallsVersionsEqualExactlyWhenTheyAreEqual) {
  const std::vector<std::string> texts = {
      "0.1.2",   "0.1.2+1", "0.1.2+01",  "0.1.2+1.0", "0.1.2-rc.1", "0.1.2-rc.1+1", "0.1.2-0",
      "0.1.2+a", "0.1.2+A", "0.1.2-a+a", "1.0.0",     "0.1.2+0",    "0.1.2+00",
  };
  for (const auto& x : texts) {
    for (const auto& y : texts) {
      Version a = must_parse(x);
      Version b = must_parse(y);
      // Over all 169 ordered pairs of these 13 texts, compare reporting equal must coincide with
      // operator==, so pairs such as +0 and +00 or +a and +A must differ under both.
      EXPECT_EQ(compare(a, b) == 0, a == b) << x << " vs " << y;
    }
  }
}

}  // namespace
}  // namespace kavuno::base
