// Paths are copied whole up to the next segment that could be a dot segment; the segments around
// such a stop must come out as if each had been taken on its own.
#include <gtest/gtest.h>

#include <string>

#include "base/url.hpp"

namespace kavuno::base {
namespace {

TEST(UrlPath, DotSegmentsAmongPlainOnes) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"http://h/a/b/./c/../d/", "http://h/a/b/d/"},
      {"http://h/a\\b\\.\\c\\%2E%2e\\d", "http://h/a/b/d"},
      {"foo://h/a\\b/./c\\..", "foo://h/a\\b/c\\.."},
      {"http://h/a/.x/%2ex/..x/%zz/%2e%2E", "http://h/a/.x/%2ex/..x/"},
      {"http://h/a//b/.", "http://h/a//b/"},
      {"http://h/a b/\xC3\xA9/./?q", "http://h/a%20b/%C3%A9/?q"},
      {"file:///a/../C|/b", "file:///C:/b"},
      {"file:///C|/x/../../..", "file:///C:/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlPath, LongPathEndsWithADotSegment) {
  std::string segments;
  for (int i = 0; i < 100000; ++i) segments += "a/";
  auto url = parse_url("http://h/" + segments + "../b");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/" + segments.substr(2) + "b");
  EXPECT_EQ(url->pathname().size(), segments.size());
}

}  // namespace
}  // namespace kavuno::base
