// Domains of Hangul syllables take a shortcut past libidn2's table and NFC; they must come out
// as libidn2 itself would have them.
#include <gtest/gtest.h>
#include <idn2.h>

#include <cstdlib>
#include <string>

#include "base/url.hpp"

namespace kavuno::base {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  return out;
}

TEST(DomainToAscii, EveryHangulSyllableMatchesLibidn2) {
  // One code point past each end, to catch a range that is off by one.
  int compared = 0;
  for (char32_t cp = 0xABFF; cp <= 0xD7A4; ++cp) {
    const std::string domain = utf8(cp) + ".example";
    char* expected = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                                  reinterpret_cast<uint8_t**>(&expected), IDN2_NONTRANSITIONAL);
    auto got = domain_to_ascii(domain);
    if (rc == IDN2_OK) {
      ++compared;
      ASSERT_TRUE(got.has_value()) << std::hex << static_cast<unsigned>(cp);
      EXPECT_EQ(*got, expected) << std::hex << static_cast<unsigned>(cp);
    } else {
      EXPECT_FALSE(got.has_value()) << std::hex << static_cast<unsigned>(cp);
    }
    std::free(expected);
  }
  EXPECT_EQ(compared, 0xD7A3 - 0xAC00 + 1);
}

TEST(DomainToAscii, ConjoiningJamoStillCompose) {
  // U+AC00 followed by a trailing jamo is U+AC01 after NFC; a Hangul-only shortcut must not skip
  // that.
  struct Case {
    const char* input;
    const char* same_as;
  };
  const Case cases[] = {
      {"\xEA\xB0\x80\xE1\x86\xA8.kr", "\xEA\xB0\x81.kr"},            // 가 + U+11A8 = 각
      {"\xE1\x84\x80\xE1\x85\xA1.kr", "\xEA\xB0\x80.kr"},            // U+1100 U+1161 = 가
      {"\xED\x95\x9C\xEA\xB5\xAD.example", "xn--3e0b707e.example"},  // 한국
  };
  for (const auto& c : cases) {
    auto a = domain_to_ascii(c.input);
    auto b = domain_to_ascii(c.same_as);
    ASSERT_TRUE(a.has_value()) << c.input;
    ASSERT_TRUE(b.has_value()) << c.same_as;
    EXPECT_EQ(*a, *b) << c.input;
  }
}

TEST(DomainToAscii, PunycodeDelimitersAndLongMappings) {
  // ㌖ (U+3316) maps to six katakana, so a few of them overflow libidn2's own 63-octet label
  // limit while mapping; the URL host has no such limit.
  const std::string km = "\xE3\x8C\x96";
  std::string km7, km11;
  for (int i = 0; i < 7; ++i) km7 += km;
  for (int i = 0; i < 11; ++i) km11 += km;
  struct Case {
    std::string input;
    const char* href;  // nullptr: the URL fails
  };
  const Case cases[] = {
      // A delimiter at the start has no basic code points before it: "-zca" is not Punycode.
      {"http://\xC3\xA4.xn---zca/", nullptr},
      {"http://\xC3\xA4.xN---ZCA/", nullptr},
      // An ASCII domain is only lower-cased, as the web platform's "xn--a" case has it.
      {"http://xn---zca/", "http://xn---zca/"},
      {"http://xn--zca/", "http://xn--zca/"},
      {"http://\xC3\xA4.xn--zca/", "http://xn--4ca.xn--zca/"},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      {"http://xn----0fa.example/",
       "http://xn----0fa.example/"},  // "-ä": "-" is a basic code point
      {"http://" + km + "/", "http://xn--nckucudvbh5g/"},
      {"http://" + km7 + "/", "http://xn--nckaaaaaa4sbbbbbb67acccccc7rdddddd5aeeeeee52cfafffff/"},
      {"http://" + km11 + ".a" + km + "/",
       "http://xn--nckaaaaaaaaaa82abbbbbbbbbb86ccccccccccc52adddddddddd1ceeeeeeeeee50ffafffffffff"
       ".xn--a-1euvdte3bj0i/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << message(url.error());
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

}  // namespace
}  // namespace kavuno::base
