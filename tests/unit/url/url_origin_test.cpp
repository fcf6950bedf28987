// Origins, setting the fragment and joining references.
#include <gtest/gtest.h>

#include "base/url.hpp"

namespace kavuno::base {
namespace {

// Uses EXPECT rather than ASSERT so that a text that fails to parse is reported with the input and
// the test goes on; the default Url it then returns makes the later comparisons fail instead of
// crashing on value().
Url parse(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Url{});
}

TEST(Origin, TupleEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The default port (443 or 80) and the case of the host drop out of the tuple, while scheme,
  // host and port each count. A blob: URL takes the origin of the URL after "blob:", so its port
  // 444 makes it differ.
  const Case cases[] = {
      {"https://app.example/", "https://app.example:443/x?y#z", true},
      {"http://app.example:80/", "http://app.example/", true},
      {"https://App.Example/", "https://app.example/", true},
      {"https://app.example/", "http://app.example/", false},
      {"https://app.example/", "https://app.example:8443/", false},
      {"https://app.example/", "https://sub.app.example/", false},
      {"ws://h/", "http://h/", false},
      {"blob:https://app.example/uuid", "https://app.example/", true},
      {"blob:https://app.example:444/uuid", "https://app.example/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.a).origin() == parse(c.b).origin(), c.same) << c.a << " vs " << c.b;

  // A tuple built with the default port equals the one the parser made without it.
  EXPECT_EQ(Origin::tuple("https", "app.example", 443), parse("https://app.example").origin());
  // Serializing leaves out the default port 443 but keeps a non-default one such as 8080.
  EXPECT_EQ(Origin::tuple("https", "app.example", 443).serialize(), "https://app.example");
  EXPECT_EQ(Origin::tuple("http", "h", 8080).serialize(), "http://h:8080");
}

TEST(Origin, OpaqueOriginsAreOnlyEqualToThemselves) {
  // The kavuno scheme is not special, so these URLs get an opaque origin.
  const auto a = parse("kavuno://localhost/index.html");
  const auto b = parse("kavuno://localhost/index.html");
  EXPECT_EQ(a, b);                    // the same URL...
  EXPECT_NE(a.origin(), b.origin());  // ...but never the same origin
  // Each origin() call makes a new opaque origin, so two calls on the same URL differ. Only an
  // Origin and its copies compare equal.
  EXPECT_NE(a.origin(), a.origin());

  const Origin o = a.origin();
  const Origin copy = o;
  EXPECT_TRUE(o.is_opaque());
  EXPECT_EQ(o, o);
  EXPECT_EQ(o, copy);
  EXPECT_EQ(o.serialize(), "null");
  // An opaque origin never equals a tuple, even one with the same scheme and host.
  EXPECT_NE(o, Origin::tuple("kavuno", "localhost", std::nullopt));

  // file, data, a blob whose inner URL is not http(s), and a blob whose inner text is not a URL
  // all give opaque origins.
  for (const char* text : {"file:///tmp/x", "data:text/plain,x", "blob:ftp://h/x", "blob:nope"})
    EXPECT_TRUE(parse(text).origin().is_opaque()) << text;
}

TEST(Url, SetFragment) {
  struct Case {
    const char* text;
    const char* href;
  };
  // Space, quote, angle brackets, backtick, controls and non-ASCII bytes are percent-encoded ("é"
  // is C3 A9, giving %C3%A9). The characters {}|^ and a second "#" pass through. An empty text
  // keeps the "#" and leaves the fragment empty.
  const Case cases[] = {
      // The whole current URL goes in, its own "#" unchanged.
      {"https://app.example/a?b=1#sec",
       "kavuno://localhost/index.html#https://app.example/a?b=1#sec"},
      {"x y\"<>`{}|^", "kavuno://localhost/index.html#x%20y%22%3C%3E%60{}|^"},
      {"\t\x01\x7f\xC3\xA9", "kavuno://localhost/index.html#%09%01%7F%C3%A9"},
      {"", "kavuno://localhost/index.html#"},
  };
  for (const auto& c : cases) {
    // Each case starts from the fragment "old", which set_fragment replaces whole.
    auto u = parse("kavuno://localhost/index.html#old");
    u.set_fragment(c.text);
    EXPECT_EQ(u.href(), c.href);
    // What the parser makes of the result is what was set.
    EXPECT_EQ(parse(u.href()), u) << c.href;
  }
  auto u = parse("https://h/p#f");
  // std::nullopt, unlike "", removes the fragment together with its "#".
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://h/p");
}

TEST(Url, Join) {
  const auto base = parse("https://app.example/dir/page?q#f");
  struct Case {
    const char* ref;
    const char* href;
  };
  // An empty ref drops the base's fragment but keeps its query. "#y" replaces only the fragment.
  // "//" keeps only the base's scheme, and an absolute ref ignores the base entirely.
  const Case cases[] = {
      {"other", "https://app.example/dir/other"},
      {"../up", "https://app.example/up"},
      {"/abs", "https://app.example/abs"},
      {"?x", "https://app.example/dir/page?x"},
      {"#y", "https://app.example/dir/page?q#y"},
      {"", "https://app.example/dir/page?q"},
      {"//cdn.example/a", "https://cdn.example/a"},
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"index.html", "https://app.example/dir/index.html"},
  };
  for (const auto& c : cases) {
    auto j = join_url(base, c.ref);
    ASSERT_TRUE(j.has_value()) << c.ref;
    EXPECT_EQ(j->href(), c.href) << c.ref;
  }
  EXPECT_EQ(join_url(parse("kavuno://localhost/"), "index.html")->href(),
            "kavuno://localhost/index.html");

  // A mailto: URL has an opaque path, so no relative reference can be resolved against it.
  auto bad = join_url(parse("mailto:x"), "relative");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "relative URL with a cannot-be-a-base base");
  // Each UrlError has a fixed message text; these lines pin one text for each kind of failure.
  EXPECT_EQ(message(parse_url("relative").error()), "relative URL without a base");
  EXPECT_EQ(message(join_url(base, "http://[::1").error()), "invalid IPv6 address");
  EXPECT_EQ(message(parse_url("http://h:99999/").error()), "invalid port number");
  EXPECT_EQ(message(parse_url("http://1.2.3.256/").error()), "invalid IPv4 address");
  EXPECT_EQ(message(parse_url("http://a b/").error()), "invalid domain character");
  EXPECT_EQ(message(parse_url("http:///").error()), "empty host");
}

}  // namespace
}  // namespace kavuno::base
