/*
 * Checks compile_remote_url_pattern, which turns a pattern text into a URL pattern whose test()
 * takes a URL string. Scheme, host and port must match exactly. A default port equals an absent
 * one, host case does not matter, and credentials in the URL are ignored. A path of "/", no path
 * at all, and an empty search or hash each widen to "*"; a path, search or hash that the pattern
 * names stays literal. The plain UrlPattern::create is shown to differ only in that widening, and
 * texts that do not compile come back as errors.
 */
#include "base/remote_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavuno::base {
namespace {

// One table row: the pattern text, the URL given to test(), and the expected result.
struct RemoteCase {
  const char* pattern;
  const char* url;
  bool matches;
};

class RemoteUrlPattern : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteUrlPattern, Matches) {
  const RemoteCase& c = GetParam();
  // Every pattern in the table must compile; if one does not, the error's message is shown.
  auto pattern = compile_remote_url_pattern(c.pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
  EXPECT_EQ(pattern->test(c.url), c.matches) << c.pattern << " against " << c.url;
}

// The host must match as a whole, so a subdomain or a longer name ending in ".evil.example" fails.
// A text that is not a URL simply does not match, and the URL with no path matches because it
// parses with the path "/".
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteUrlPattern,
    ::testing::Values(
        // The web origin's grant: every URL of the origin, nothing else.
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example/", true},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example", true},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example/a/b", true},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example/a?x=1&y=*", true},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example/#/route", true},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example:443/a", true},
        RemoteCase{"https://app.kavuno.example/*", "https://APP.Kavuno.example/a", true},
        RemoteCase{"https://app.kavuno.example/*", "https://u:p@app.kavuno.example/a", true},
        RemoteCase{"https://app.kavuno.example/*", "http://app.kavuno.example/a", false},
        RemoteCase{"https://app.kavuno.example/*", "wss://app.kavuno.example/a", false},
        RemoteCase{"https://app.kavuno.example/*", "https://other.example/a", false},
        RemoteCase{"https://app.kavuno.example/*", "https://x.app.kavuno.example/", false},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example.evil.example/",
                   false},
        RemoteCase{"https://app.kavuno.example/*", "https://app.kavuno.example:8443/a", false},
        RemoteCase{"https://app.kavuno.example/*", "kavuno://localhost/index.html", false},
        RemoteCase{"https://app.kavuno.example/*", "not a url", false},
        // A test origin with a port: the port must be exactly that one.
        RemoteCase{"http://127.0.0.1:8123/*", "http://127.0.0.1:8123/x?y#z", true},
        RemoteCase{"http://127.0.0.1:8123/*", "http://127.0.0.1:8124/x", false},
        RemoteCase{"http://127.0.0.1:8123/*", "http://127.0.0.1/x", false},
        // "/" and no path at all widen to any path; search and hash left empty widen too.
        RemoteCase{"https://h.example/", "https://h.example/deep/path?q#f", true},
        RemoteCase{"https://h.example", "https://h.example/deep/path?q#f", true},
        RemoteCase{"https://h.example/app?#", "https://h.example/app?q=1#f", true},
        // A real path stays as written.
        RemoteCase{"https://h.example/app", "https://h.example/app?q=1#f", true},
        RemoteCase{"https://h.example/app", "https://h.example/other", false},
        // A search or hash that the pattern names stays as written.
        RemoteCase{"https://h.example/app?mode=a", "https://h.example/app?mode=a#f", true},
        RemoteCase{"https://h.example/app?mode=a", "https://h.example/app?mode=b", false},
        RemoteCase{"https://h.example/app#top", "https://h.example/app?q#top", true},
        RemoteCase{"https://h.example/app#top", "https://h.example/app#end", false}));

// Compares the same text compiled both ways: the plain standard matches only the root path, while
// the remote rule widens the path, search and hash.
TEST(RemoteUrlPattern, DiffersFromThePlainStandardOnlyWhereTheRuleSays) {
  // The standard alone takes "https://h.example/" to mean the root path only.
  auto plain = UrlPattern::create("https://h.example/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->test("https://h.example/x"));
  auto remote = compile_remote_url_pattern("https://h.example/");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->pathname(), "*");
  EXPECT_EQ(remote->search(), "*");
  EXPECT_EQ(remote->hash(), "*");
  // The port stays empty, which, as the table shows, matches only the default port: ":443" matches
  // and ":8443" does not.
  EXPECT_EQ(remote->port(), "");
}

TEST(RemoteUrlPattern, RejectsTextsThatDoNotCompile) {
  // The texts are: a path with no scheme, a host with no scheme, a space in the host, a port above
  // 65535, a group name ":a" used twice, and an unclosed "(".
  for (const char* text : {"/*", "app.kavuno.example/*", "https://exa mple.com/*",
                           "https://h.example:99999/*", "https://h.example/:a/:a", "https://("}) {
    EXPECT_FALSE(compile_remote_url_pattern(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kavuno::base
