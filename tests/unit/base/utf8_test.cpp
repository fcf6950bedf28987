/*
 * Tests the UTF-8 helpers: utf8_lossy swaps each maximal ill-formed subpart for one replacement
 * sequence, is_valid_utf8 accepts exactly the inputs that lossy conversion leaves unchanged, and
 * utf8_next decodes a single step into its code point, length and validity.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kavuno::base::is_valid_utf8;
using kavuno::base::utf8_lossy;
using kavuno::base::utf8_next;

// The three bytes utf8_lossy writes for each ill-formed subpart, as the expectations below show.
constexpr std::string_view R = "\xEF\xBF\xBD";

TEST(Utf8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r(R);
  const Case cases[] = {
      {"", ""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\x80\xBF", r + r},  // lone continuation bytes
      {"\xE2\x82", r},      // cut short at the end
      {"\xE2\x82"
       "a",
       r + "a"},                                         // cut short by an ASCII byte
      {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // cut short by a new lead byte
      {"\xC0\xAF", r + r},                               // overlong lead
      {"\xE0\x80\x80", r + r + r},                       // overlong second byte
      {"\xED\xA0\x80", r + r + r},                       // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    // Valid exactly when lossy conversion changes nothing, so one table checks both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, StepsGiveCodePointsAndLengths) {
  const std::string s = "\xF0\x9F\x98\x80\xE2\x82x";
  auto a = utf8_next(s, 0);
  EXPECT_EQ(a.code_point, U'\U0001F600');
  EXPECT_EQ(a.length, 4u);
  EXPECT_TRUE(a.valid);
  auto b = utf8_next(s, 4);
  EXPECT_EQ(b.code_point, kavuno::base::kReplacementCharacter);
  // A three-byte sequence cut short after two bytes is one invalid step of length 2, so the next
  // step resumes at byte 6 on x.
  EXPECT_EQ(b.length, 2u);
  EXPECT_FALSE(b.valid);
  EXPECT_EQ(utf8_next(s, 6).code_point, U'x');
}

}  // namespace
