// What the shared data does not reach: hostile input sizes and the matcher's limits.
#include <gtest/gtest.h>

#include <string>

#include "base/url_pattern.hpp"

namespace kavuno::base {
namespace {

// The wildcard must capture the whole million-character path, stopping before "?q".
TEST(UrlPatternLimits, VeryLongUrlsMatchWithoutExhaustingTheStack) {
  const std::string path(1'000'000, 'a');
  auto any = UrlPattern::create("https://h.example/*");
  ASSERT_TRUE(any.has_value());
  auto r = any->exec("https://h.example/" + path + "?q");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pathname.group("0"), path);

  // 500 segments still match, and rest captures "s/s/…/s" (substr drops the first slash). Adding
  // 50,000 more segments turns the same shape of input into no match.
  auto named = UrlPattern::create("https://h.example/:first/:rest*");
  ASSERT_TRUE(named.has_value());
  std::string segments;
  for (int i = 0; i < 500; ++i) segments += "/s";
  r = named->exec("https://h.example/x" + segments);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pathname.group("first"), "x");
  EXPECT_EQ(r->pathname.group("rest"), segments.substr(1));
  // Each repetition nests the matcher one level deeper; past its depth limit it gives up.
  for (int i = 0; i < 50'000; ++i) segments += "/s";
  EXPECT_FALSE(named->test("https://h.example/x" + segments));
}

TEST(UrlPatternLimits, CatastrophicBacktrackingEndsAsNoMatch) {
  // Every way of splitting the slashes between the repeated wildcards is tried before the final
  // "x" fails; the step budget ends the search instead.
  UrlPatternInit init;
  init.pathname = "/*+x";
  auto p = UrlPattern::create(init);
  ASSERT_TRUE(p.has_value());
  std::string path;
  for (int i = 0; i < 64; ++i) path += "/a";
  // After 64 "/a" pairs, the search that ends without a match returns false. It does not hang or
  // throw.
  EXPECT_FALSE(p->test("https://h.example" + path));
  // The budget does not stop matches: the same path ending in "x" is still found.
  EXPECT_TRUE(p->test("https://h.example" + path + "x"));
}

// A regexp group matches 1,000 letters but rejects 200,000. The length limit for such groups
// therefore lies between those two sizes.
TEST(UrlPatternLimits, RegexpGroupsDoNotMatchOverlongComponents) {
  auto p = UrlPattern::create("https://h.example/:word([a-z]+)");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->test("https://h.example/" + std::string(1000, 'a')));
  EXPECT_FALSE(p->test("https://h.example/" + std::string(200'000, 'a')));
}

// Each broken pattern must fail, and its message must contain the given fragment: a repeated name,
// an unclosed "(", an invalid escape, a relative pattern with no base, and an unclosed "{".
TEST(UrlPatternErrors, SayWhatIsWrong) {
  struct Case {
    const char* pattern;
    const char* message_part;
  };
  for (const Case& c : {
           Case{"https://h.example/:a/:a", "used twice"},
           Case{"https://h.example/(a", "regexp group"},
           Case{"https://h.example/(\\m)", "not a valid regular expression"},
           Case{"/relative", "needs a base URL"},
           Case{"https://h.example/{a", "expected '}'"},
       }) {
    auto p = UrlPattern::create(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_NE(p.error().message.find(c.message_part), std::string::npos)
        << c.pattern << ": " << p.error().message;
  }
}

// "--" subtracts and "&&" intersects class sets. "[^[a-c]--b]" is the complement of {a, c}: "b"
// and "z" match, "a" does not.
TEST(UrlPatternMatch, ClassSetsOfTheVFlag) {
  struct Case {
    const char* pathname;
    const char* path;
    bool matches;
  };
  for (const Case& c : {Case{"/([^[a-c]--b])", "/b", true}, Case{"/([^[a-c]--b])", "/a", false},
                        Case{"/([^[a-c]--b])", "/z", true}, Case{"/([[a-z]&&[^x]])", "/x", false},
                        Case{"/([[a-z]&&[^x]])", "/y", true}, Case{"/([\\d[x-z]])", "/7", true},
                        Case{"/([\\d[x-z]])", "/w", false}}) {
    UrlPatternInit init;
    init.pathname = c.pathname;
    auto p = UrlPattern::create(init);
    ASSERT_TRUE(p.has_value()) << c.pathname << ": " << p.error().message;
    EXPECT_EQ(p->test(std::string("https://h.example") + c.path), c.matches)
        << c.pathname << " against " << c.path;
  }
}

// exec also takes a parsed Url. The single input it echoes is the URL's string form.
TEST(UrlPatternMatch, AcceptsAParsedUrl) {
  auto p = UrlPattern::create("https://h.example/items/:id");
  ASSERT_TRUE(p.has_value());
  auto url = parse_url("https://h.example/items/42?x");
  ASSERT_TRUE(url.has_value());
  auto r = p->exec(*url);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pathname.group("id"), "42");
  ASSERT_EQ(r->inputs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(r->inputs[0]), "https://h.example/items/42?x");
}

}  // namespace
}  // namespace kavuno::base
