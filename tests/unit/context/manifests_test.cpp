// The permission manifests carried in the context.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/context_manifests.hpp"

namespace {

using kavuno::shell::Manifest;
using kavuno::shell::Manifests;

// Builds the manifest map once, on first use, in a function-local static, and every test then
// reads that same constant map through the returned reference.
const Manifests& manifests() {
  static const Manifests m = kavuno_desktop_lib::build_manifests();
  return m;
}

// One expected row per manifest: its permission count, the first and last permission keys in map
// order, how many members its default set holds, and which member comes first.
struct Expected {
  const char* name;
  std::size_t permissions;
  const char* first;  // first and last identifier in map order ("" when empty)
  const char* last;
  std::size_t default_members;
  const char* first_member;
};

// Rows must follow the manifest map's own iteration order, because the first test walks this array
// and the map in step. That order is byte order of the names, so "core" comes before "core:app"
// and every "core:" name comes before "log".
const Expected kExpected[] = {
    {"core", 0, "", "", 9, "core:path:default"},
    {"core:app", 32, "allow-app-hide", "deny-version", 8, "allow-version"},
    {"core:event", 8, "allow-emit", "deny-unlisten", 4, "allow-listen"},
    {"core:image", 10, "allow-from-bytes", "deny-size", 5, "allow-new"},
    {"core:menu", 44, "allow-append", "deny-text", 22, "allow-new"},
    {"core:path", 16, "allow-basename", "deny-resolve-directory", 8, "allow-resolve-directory"},
    {"core:resources", 2, "allow-close", "deny-close", 1, "allow-close"},
    {"core:tray", 24, "allow-get-by-id", "deny-set-visible", 12, "allow-new"},
    {"core:webview", 36, "allow-clear-all-browsing-data", "deny-webview-size", 4,
     "allow-get-all-webviews"},
    {"core:window", 158, "allow-activity-name", "deny-unminimize", 28, "allow-get-all-windows"},
    {"log", 2, "allow-log", "deny-log", 1, "allow-log"},
    {"opener", 7, "allow-default-urls", "deny-reveal-item-in-dir", 3, "allow-open-url"},
    {"updater", 8, "allow-check", "deny-install", 4, "allow-check"},
    {"window-state", 6, "allow-filename", "deny-save-window-state", 3, "allow-filename"},
};

TEST(Manifests, NamesCountsAndFirstLastIdentifiersInOrder) {
  // Checking the size first keeps the iterator from running past the map's end while it follows
  // the rows.
  ASSERT_EQ(manifests().size(), std::size(kExpected));
  std::size_t total = 0;
  auto it = manifests().begin();
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.name);
    // This is an ASSERT because a name mismatch means every later row would be compared against
    // the wrong manifest.
    ASSERT_EQ(it->first, e.name);
    const Manifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), e.permissions);
    total += m.permissions.size();
    // An empty map has no first or last key, so the "" placeholders in the table are never
    // compared; "core" is the only row with zero permissions.
    if (e.permissions > 0) {
      EXPECT_EQ(m.permissions.begin()->first, e.first);
      EXPECT_EQ(m.permissions.rbegin()->first, e.last);
    }
    // Every manifest carries a default set with the identifier "default" and an empty description.
    // The ASSERT guards the dereferences that follow.
    ASSERT_TRUE(m.default_permission);
    EXPECT_EQ(m.default_permission->identifier, "default");
    EXPECT_EQ(m.default_permission->description, "");
    // Asserting the size before calling front() makes front() valid, since every row expects at
    // least one default member.
    ASSERT_EQ(m.default_permission->permissions.size(), e.default_members);
    EXPECT_EQ(m.default_permission->permissions.front(), e.first_member);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    ++it;
  }
  // The total is the sum of the permissions column: 0+32+8+10+44+16+2+24+36+158+2+7+8+6 = 353.
  EXPECT_EQ(total, 353u);
}

// Every permission but opener's "allow-default-urls" is the allow or deny of one command, and its
// identifier is that command with "_" turned into "-".
TEST(Manifests, PermissionsFollowTheNamingRule) {
  // seen_deny enforces that all "allow-" keys come before all "deny-" keys within a manifest. Byte
  // order gives this, because "allow-" sorts before "deny-".
  for (const auto& [name, m] : manifests()) {
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(name + " " + id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description);
      EXPECT_FALSE(p.platforms);
      EXPECT_EQ(p.version, 0u);
      EXPECT_FALSE(p.deny_scope);
      // opener's "allow-default-urls" has a scope and no commands, so it cannot fit the allow/deny
      // rule; its contents are checked on their own in OpenerDefaultUrlsScope.
      if (name == "opener" && id == "allow-default-urls") continue;
      EXPECT_FALSE(p.allow_scope);
      bool allow = id.starts_with("allow-");
      EXPECT_TRUE(allow || id.starts_with("deny-"));
      EXPECT_FALSE(allow && seen_deny) << "allow after deny";
      seen_deny = seen_deny || !allow;
      // The prefix picks which command list must hold exactly one entry; the other list must be
      // empty.
      const auto& commands = allow ? p.allow_commands : p.deny_commands;
      const auto& other = allow ? p.deny_commands : p.allow_commands;
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(other.empty());
      // Example: the command "start_dragging" gives the expected identifier "allow-start-dragging"
      // or "deny-start-dragging".
      std::string expected = commands[0];
      for (char& c : expected) c = c == '_' ? '-' : c;
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + expected);
      // Its twin exists.
      EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + expected));
    }
  }
}

TEST(Manifests, NamedCommandsAndOrders) {
  // Command names keep their underscores, for example "shell_version". Only the permission
  // identifiers swap underscores for hyphens.
  const auto& app = manifests().at("core:app");
  EXPECT_EQ(app.permissions.at("allow-shell-version").allow_commands,
            std::vector<std::string>{"shell_version"});
  EXPECT_EQ(app.permissions.at("deny-fetch-data-store-identifiers").deny_commands,
            std::vector<std::string>{"fetch_data_store_identifiers"});
  EXPECT_EQ(manifests().at("core:event").permissions.at("allow-emit").allow_commands,
            std::vector<std::string>{"emit"});

  // Byte order puts "help" before "window" before "windows".
  std::vector<std::string> menu_ids;
  // These IDs are collected in map iteration order, so their positions show the byte order of the
  // keys.
  for (const auto& [id, p] : manifests().at("core:menu").permissions) menu_ids.push_back(id);
  // Looking up an ID returns an iterator, and comparing iterators compares positions. An ID that
  // is absent yields end(), which compares after every present ID.
  auto at = [&](const char* id) { return std::find(menu_ids.begin(), menu_ids.end(), id); };
  EXPECT_LT(at("allow-set-as-help-menu-for-nsapp"), at("allow-set-as-window-menu"));
  EXPECT_LT(at("allow-set-as-window-menu"), at("allow-set-as-windows-menu-for-nsapp"));
  // core:menu has 44 permissions, made of 22 allows followed by 22 denies. So index 21 is the last
  // allow and index 22 is the first deny.
  EXPECT_EQ(menu_ids[21], "allow-text");
  EXPECT_EQ(menu_ids[22], "deny-append");

  // Half of core:app's commands are not in its default set.
  std::set<std::string> app_default(app.default_permission->permissions.begin(),
                                    app.default_permission->permissions.end());
  // core:app has 16 allows (32/2), and its default set holds 8 members. The 8 IDs listed here are
  // the allows left out of the default set.
  for (const char* id :
       {"allow-app-hide", "allow-app-show", "allow-default-window-icon", "allow-exit",
        "allow-fetch-data-store-identifiers", "allow-remove-data-store", "allow-set-app-theme",
        "allow-set-dock-visibility"}) {
    EXPECT_FALSE(app_default.contains(id)) << id;
  }
  EXPECT_TRUE(app_default.contains("allow-shell-version"));

  // Default sets holding every allow permission, in their own order.
  for (const char* name : {"core:event", "core:image", "core:menu"}) {
    // The loop counts allows by adding each starts_with result as 0 or 1. These three manifests
    // give 4 of 8, 5 of 10 and 22 of 44, which matches their default_members.
    const auto& m = manifests().at(name);
    std::size_t allows = 0;
    for (const auto& [id, p] : m.permissions) allows += id.starts_with("allow-");
    EXPECT_EQ(m.default_permission->permissions.size(), allows) << name;
  }
  // The default set keeps its own order, which is not map order: "allow-listen" comes before
  // "allow-emit".
  EXPECT_EQ(
      manifests().at("core:event").default_permission->permissions,
      (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
}

TEST(Manifests, OpenerDefaultUrlsScope) {
  // This is the single permission that grants by scope alone: it has no commands and holds four
  // scope objects, each with exactly one "url" key, in the listed order.
  const auto& p = manifests().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(p.allow_commands.empty());
  EXPECT_TRUE(p.deny_commands.empty());
  ASSERT_TRUE(p.allow_scope);
  ASSERT_EQ(p.allow_scope->size(), 4u);
  const char* urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*p.allow_scope)[i], (nlohmann::json{{"url", urls[i]}}));
    EXPECT_EQ((*p.allow_scope)[i].size(), 1u);
  }
}

TEST(Manifests, EveryDefaultMemberNamesAnEntry) {
  for (const auto& [name, m] : manifests()) {
    for (const auto& member : m.default_permission->permissions) {
      SCOPED_TRACE(name + " -> " + member);
      // A member without a colon names a permission of the same manifest. A member with a colon
      // refers to another manifest's default set.
      if (member.find(':') == std::string::npos) {
        EXPECT_TRUE(m.permissions.contains(member));
        continue;
      }
      // "<manifest>:default" names another manifest's default set.
      auto colon = member.rfind(':');
      // rfind finds the last colon because manifest names contain colons themselves. For
      // "core:path:default" the split gives "core:path" and "default".
      ASSERT_EQ(member.substr(colon + 1), "default");
      auto other = manifests().find(member.substr(0, colon));
      ASSERT_NE(other, manifests().end());
      EXPECT_TRUE(other->second.default_permission);
    }
  }
  std::vector<std::string> core_members;
  // Map order already sorts these names. Sorting core's members makes the comparison ignore the
  // order in which core lists them. "core" itself is excluded because it does not start with
  // "core:".
  for (const auto& [name, m] : manifests()) {
    if (name.starts_with("core:")) core_members.push_back(name + ":default");
  }
  auto core = manifests().at("core").default_permission->permissions;
  std::sort(core.begin(), core.end());
  EXPECT_EQ(core, core_members);
}

TEST(Manifests, PageCommandNames) {
  // Page command names drop a "core:" prefix and take the form "plugin:<name>|<command>"; a plain
  // name such as "opener" is used as it is.
  EXPECT_EQ(kavuno_desktop_lib::page_command_name("core:window", "start_dragging"),
            "plugin:window|start_dragging");
  EXPECT_EQ(kavuno_desktop_lib::page_command_name("opener", "open_url"), "plugin:opener|open_url");
}

}  // namespace
