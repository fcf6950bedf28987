// Deciding page calls with the program's own grants: resolve access, origin classification and
// the refusal texts, for every kind of page the window can show.
#include <gtest/gtest.h>

#include <string>

#include "lib/context.hpp"
#include "shell/invoke.hpp"

namespace {

using namespace kavuno::shell;

// This test links its own settings (CMakeLists.txt): a non-default origin with a port.
const std::string O = "https://web.kavuno.test:8443";

const CommandAuthority& authority() {
  static const Context c = kavuno_desktop_lib::build_context(kavuno_desktop_lib::asset_table());
  return c.authority;
}

// What the page hears: "run <plug-in>|<command>" or the rejection text. The program registers no
// command handler of its own, so an allowed call without the plug-in prefix is not found.
std::string outcome(const std::string& command, const std::string& page,
                    const std::string& label = "main") {
  auto url = kavuno::base::parse_url(page);
  EXPECT_TRUE(url) << page;
  if (!url) return "bad URL";
  auto route = decide_call(authority(), command, label, label, classify_origin(*url));
  if (!route) return route.error();
  if (!route->plugin) return not_found_text(command);
  return "run " + std::string(route->plugin->plugin) + "|" + std::string(route->plugin->command);
}

std::string refused(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

TEST(DecideCall, TheTwoWindowCommandsRunFromTheOfflinePageAndTheWebOriginOnly) {
  const std::string pages_allowed[] = {
      "kavuno://localhost/index.html",
      "kavuno://localhost/index.html#" + O + "/login?next=1",
      "kavuno://localhost/",
      O + "/dashboard",
      O + "/",
      O + "/settings/deep/path?x=1&y=2#part",
      "https://WEB.Kavuno.test:8443/login",  // hosts compare in lower case
  };
  const std::string pages_refused[] = {
      "http://web.kavuno.test:8443/dashboard",    // another scheme
      "https://web.kavuno.test/dashboard",        // another port (the default)
      "https://web.kavuno.test:9443/dashboard",   // another port
      "https://evil.kavuno.test:8443/dashboard",  // another host
      "https://web.kavuno.test.evil:8443/",       // a lookalike suffix
      "https://xweb.kavuno.test:8443/",
      "kavuno://elsewhere/index.html",  // the asset scheme on another host is not served here
      "kavuno://localhost:1/index.html",         "about:blank", "data:text/html,x",
  };
  for (std::string command : {"start_dragging", "internal_toggle_maximize"}) {
    const std::string name = "plugin:window|" + command;
    for (const auto& page : pages_allowed)
      EXPECT_EQ(outcome(name, page), "run window|" + command) << page;
    for (const auto& page : pages_refused) EXPECT_EQ(outcome(name, page), refused(name)) << page;
    // Only the window "main", letter case included.
    for (std::string label : {"Main", "main2", ""}) {
      EXPECT_EQ(outcome(name, O + "/dashboard", label), refused(name)) << label;
      EXPECT_EQ(outcome(name, "kavuno://localhost/index.html", label), refused(name)) << label;
    }
  }
}

TEST(DecideCall, EveryOtherCommandIsRefusedWithThePartOfTheTextThatNamesIt) {
  const std::string pages[] = {"kavuno://localhost/index.html", O + "/dashboard",
                               "https://other.example/"};
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    for (std::string name :
         {"plugin:window|minimize", "plugin:window|close", "plugin:window|is_maximized",
          "plugin:window|maximize", "plugin:opener|open_url", "plugin:window|start_dragging|x",
          "plugin:window", "plugin:", "plugin:window|START_DRAGGING"})
      EXPECT_EQ(outcome(name, page), refused(name)) << name;
  }
  // Without the plug-in prefix: the offline page asks nobody and finds no handler; any other
  // page needs a grant.
  for (std::string name : {"shell_version", "Plugin:window|close", "start_dragging", ""}) {
    EXPECT_EQ(outcome(name, "kavuno://localhost/index.html"), "Command " + name + " not found");
    EXPECT_EQ(outcome(name, O + "/dashboard"), refused(name));
    EXPECT_EQ(outcome(name, "https://other.example/"), refused(name));
  }
}

TEST(DecideCall, TheChannelFetchCommandPassesFromEveryPage) {
  const std::string name(CHANNEL_FETCH_COMMAND);
  for (const std::string& page :
       {std::string("kavuno://localhost/index.html"), O + "/dashboard", std::string("https://x/")})
    EXPECT_EQ(outcome(name, page, "any"), "run __KAVUNO_CHANNEL__|fetch") << page;
}

TEST(DecideCall, PluginCommandNames) {
  struct Case {
    const char* name;
    const char* plugin;  // nullptr: not a plug-in command
    const char* command;
  };
  const Case cases[] = {
      {"plugin:window|start_dragging", "window", "start_dragging"},
      {"plugin:window|a|b", "window", "a"},
      {"plugin:window", "window", ""},
      {"plugin:|x", "", "x"},
      {"plugin:", "", ""},
      {"plugins:window|x", nullptr, nullptr},
      {"shell_version", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_plugin_command(c.name);
    ASSERT_EQ(parsed.has_value(), c.plugin != nullptr) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->plugin, c.plugin) << c.name;
    EXPECT_EQ(parsed->command, c.command) << c.name;
  }
  EXPECT_EQ(not_found_text("plugin:window|frobnicate|x"), "Command frobnicate not found");
  EXPECT_EQ(not_found_text("shell_version"), "Command shell_version not found");
}

TEST(DecideCall, RemoteCallsCarryTheFullUrl) {
  auto url = kavuno::base::parse_url(O + "/a/b?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(classify_origin(*url).remote_url, O + "/a/b?x=1#frag");
  EXPECT_TRUE(classify_origin(*kavuno::base::parse_url("kavuno://localhost/x?y#z")).is_local());
}

}  // namespace
