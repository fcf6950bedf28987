// The build-time grant resolver, run on small capability files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/files.hpp"

namespace {

// Holds one run of the resolver: its exit code, everything it printed with stderr merged into
// stdout, and the text of the file it generated.
struct Result {
  int status;
  std::string output;  // stderr and stdout
  std::string generated;
};

class ResolveGrants : public ::testing::Test {
 protected:
  // Runs the resolver built into the test, with the output path first and then one file per
  // capability text, named cap0.json, cap1.json and so on in argument order. Each path is
  // single-quoted so the shell does not split it.
  Result run(std::initializer_list<std::string> capabilities) {
    std::string cmd =
        std::string("'") + KAVUNO_RESOLVE_GRANTS + "' '" + (dir_.path() / "out.cpp").string() + "'";
    int i = 0;
    for (const auto& text : capabilities) {
      auto path = dir_.path() / ("cap" + std::to_string(i++) + ".json");
      kavuno::testing::write_file(path, text);
      cmd += " '" + path.string() + "'";
    }
    // Merging stderr into stdout lets a single pipe read carry the error messages the failure
    // tests look for.
    cmd += " 2>&1";
    Result r{};
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // WEXITSTATUS turns pclose's wait status into the exit code that the tests compare with 0 or
    // 1.
    r.status = WEXITSTATUS(::pclose(p));
    r.generated = kavuno::testing::read_file(dir_.path() / "out.cpp");
    return r;
  }

  // gtest builds a new fixture for each test, so every test gets its own empty directory.
  kavuno::testing::TempDir dir_;
};

TEST_F(ResolveGrants, SetsExpandAndDenialsGoToTheDeniedTable) {
  // This capability grants both local pages and one remote URL. core:event:default expands to 4
  // commands, each granted for both origins (8 rows), plus the close denial for both origins (2
  // rows), which gives the count of 10.
  auto r = run({R"({"identifier": "a", "windows": ["main"], "local": true,
                    "remote": {"urls": ["{{WEB_ORIGIN}}/*"]},
                    "permissions": ["core:event:default", "core:window:deny-close"]})"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                              "plugin:event|unlisten"}) {
    // Allow rows start with false and deny rows with true. A local row has an empty URL followed
    // by the window list, and a remote row carries the URL pattern as written.
    EXPECT_NE(r.generated.find(std::string("{false, \"") + command + "\", \"\", windows_"),
              std::string::npos)
        << command;
    EXPECT_NE(r.generated.find(std::string("{false, \"") + command + "\", \"{{WEB_ORIGIN}}/*\""),
              std::string::npos)
        << command;
  }
  EXPECT_NE(r.generated.find("{true, \"plugin:window|close\", \"\""), std::string::npos);
  EXPECT_NE(r.generated.find("RESOLVED_GRANT_COUNT = 10;"), std::string::npos) << r.generated;
}

TEST_F(ResolveGrants, RemoteOnlyCapabilityGrantsNoLocalPages) {
  auto r = run({R"({"identifier": "r", "webviews": ["main"], "local": false,
                    "remote": {"urls": ["https://a.example/*"]},
                    "permissions": ["core:window:allow-start-dragging"]})"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.generated.find("\"https://a.example/*\""), std::string::npos);
  // With "local" false, no row with an empty URL may exist, so the count is 1: one command for one
  // URL.
  EXPECT_EQ(r.generated.find("|start_dragging\", \"\","), std::string::npos);
  EXPECT_NE(r.generated.find("RESOLVED_GRANT_COUNT = 1;"), std::string::npos);
}

// Mistakes in a capability file stop the build instead of granting less or more than written.
TEST_F(ResolveGrants, BadCapabilitiesFailTheBuild) {
  struct Case {
    std::string capability;
    const char* message;
  };
  // Each bad file must make the resolver exit with status 1 and print the given text.
  // "opener:default" fails because it includes the scoped "allow-default-urls", and a "windows"
  // value given as a string rather than a list is rejected.
  const Case cases[] = {
      {R"({"identifier": "a", "windows": ["main"], "permissions": ["core:window:allow-drag"]})",
       "unknown permission: core:window:allow-drag"},
      {R"({"identifier": "a", "windows": ["main"], "permissions": ["core:nothing:default"]})",
       "unknown manifest"},
      {R"({"identifier": "a", "windows": ["main"], "permissions": ["allow-close"]})",
       "permission without a manifest"},
      {R"({"identifier": "a", "windows": ["main"], "permissions": ["opener:default"]})",
       "scoped permissions are not supported"},
      {R"({"identifier": "a", "permissions": ["core:window:allow-close"]})", "grants to no window"},
      {R"({"windows": ["main"], "permissions": []})", "no \"identifier\""},
      {R"({"identifier": "a", "windows": "main", "permissions": []})", "must be a list"},
      {R"({"identifier": "a", "windows": ["main"], )", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = run({c.capability});
    EXPECT_EQ(r.status, 1) << c.capability;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.capability << "\n" << r.output;
  }
}

TEST_F(ResolveGrants, IdentifiersMustBeUnique) {
  const std::string cap =
      R"({"identifier": "same", "windows": ["main"], "permissions": ["log:default"]})";
  // The same text is written to two files, so the identifier "same" appears twice across the run.
  auto r = run({cap, cap});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("used twice"), std::string::npos) << r.output;
}

}  // namespace
