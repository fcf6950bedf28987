/*
 * Tests UpdaterConfig::from_json, Updater::create and the messages of UpdateError. Settings may
 * spell each key in camelCase or hyphenated form, and unknown keys are ignored. Endpoints must use
 * https unless the insecure-transport flag is set in the same settings. Bad settings fail with
 * InsecureEndpoint or InvalidSettings. Updater::create derives the install target from an
 * executable path and refuses a config with no endpoints.
 */
#include <gtest/gtest.h>

#include "plugins/updater/updater.hpp"

namespace {

using namespace kavuno::plugins::updater;
using Kind = UpdateError::Kind;
using nlohmann::json;

// Both insecure-endpoint cases expect this same text, whichever scheme caused the refusal.
constexpr const char* kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

// "somethingElse" is ignored rather than refused. dangerous_insecure_transport_protocol stays
// false when neither spelling of it is given.
TEST(UpdaterSettings, ReadsCamelCaseAndHyphenatedKeys) {
  auto camel = UpdaterConfig::from_json(json::parse(R"({
    "endpoints": ["https://download.example/desktop/stable.json"], "pubkey": "KEY",
    "windows": {"installMode": "quiet"}, "allowDowngrades": true, "requireSignedVersion": true,
    "dangerousAcceptInvalidCerts": true, "dangerousAcceptInvalidHostnames": true,
    "somethingElse": 3})"));
  ASSERT_TRUE(camel) << camel.error().text();
  EXPECT_EQ(camel->endpoints.at(0).href(), "https://download.example/desktop/stable.json");
  EXPECT_EQ(camel->pubkey, "KEY");
  EXPECT_TRUE(camel->allow_downgrades);
  EXPECT_TRUE(camel->require_signed_version);
  EXPECT_TRUE(camel->dangerous_accept_invalid_certs);
  EXPECT_TRUE(camel->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(camel->dangerous_insecure_transport_protocol);

  // The http endpoint is accepted only because dangerous-insecure-transport-protocol is set in the
  // same object; without it this would be the InsecureEndpoint case below.
  auto hyphen = UpdaterConfig::from_json(json::parse(R"({
    "endpoints": ["http://127.0.0.1:1/m.json"], "pubkey": "KEY",
    "allow-downgrades": true, "require-signed-version": true,
    "dangerous-insecure-transport-protocol": true, "dangerous-accept-invalid-certs": true,
    "dangerous-accept-invalid-hostnames": true})"));
  ASSERT_TRUE(hyphen) << hyphen.error().text();
  EXPECT_TRUE(hyphen->allow_downgrades && hyphen->require_signed_version &&
              hyphen->dangerous_insecure_transport_protocol &&
              hyphen->dangerous_accept_invalid_certs && hyphen->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterSettings, RejectsBadSettings) {
  struct Case {
    const char* settings;
    Kind kind;
    const char* text;
  };
  // One non-https endpoint among several fails the whole config, and ftp counts as insecure as
  // well. Giving both spellings of a key is a duplicate even when the values differ, and it is
  // reported under the camelCase name. endpoints must be a list, not one string. An unparseable
  // URL is InvalidSettings, with its text left unchecked.
  const Case cases[] = {
      {R"({"endpoints": ["http://download.example/m.json"], "pubkey": "K"})",
       Kind::InsecureEndpoint, kInsecure},
      {R"({"endpoints": ["https://a.example/", "ftp://b.example/"], "pubkey": "K"})",
       Kind::InsecureEndpoint, kInsecure},
      {R"({"endpoints": ["https://a.example/"]})", Kind::InvalidSettings, "missing field `pubkey`"},
      {R"({"endpoints": ["https://a.example/"], "pubkey": "K", "allowDowngrades": "yes"})",
       Kind::InvalidSettings,
       "invalid type: string \"yes\", expected a boolean for `allowDowngrades`"},
      {R"({"endpoints": ["https://a.example/"], "pubkey": "K", "allowDowngrades": true,
           "allow-downgrades": false})",
       Kind::InvalidSettings, "duplicate field `allowDowngrades`"},
      {R"({"endpoints": "https://a.example/", "pubkey": "K"})", Kind::InvalidSettings,
       "invalid type: string \"https://a.example/\", expected a list of URLs for `endpoints`"},
      {R"({"endpoints": ["not a url"], "pubkey": "K"})", Kind::InvalidSettings, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto config = UpdaterConfig::from_json(json::parse(c.settings));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, c.kind);
    // A null text means only the kind is compared, because the URL parser's message is not pinned
    // down here.
    if (c.text) {
      EXPECT_EQ(config.error().text(), c.text);
    }
  }
}

// A plain path installs into its parent folder. A path inside "X.app/Contents/MacOS" installs into
// the .app bundle. A bare file name has no folder to derive, so create fails.
TEST(GetUpdater, InstallTargetAndPlatformNames) {
  auto config = UpdaterConfig::from_json(
      json::parse(R"({"endpoints": ["https://a.example/m.json"], "pubkey": "K"})"));
  ASSERT_TRUE(config);
  const auto version = *kavuno::base::parse_version("0.1.2");

  struct Case {
    const char* executable;
    const char* target;  // nullptr: no install target
  };
  const Case cases[] = {
      {"/opt/kavuno/kavuno_desktop", "/opt/kavuno"},
      {"/Applications/Kavuno.app/Contents/MacOS/kavuno", "/Applications/Kavuno.app"},
      {"kavuno_desktop", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto u = Updater::create(*config, version, std::filesystem::path(c.executable));
    if (c.target) {
      ASSERT_TRUE(u) << u.error().text();
      EXPECT_EQ(u->install_target(), c.target);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text(), "Failed to determine updater package extract path.");
    }
  }

  // The running process's own executable by default.
  auto own = Updater::create(*config, version);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->install_target(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(own->target(), "linux");
  EXPECT_EQ(own->bundle_type(), "app");
  // The bundle-specific key comes first and the plain target-arch key is the fallback; both are
  // built from arch(), so the test holds on any architecture.
  EXPECT_EQ(own->platform_keys(),
            (std::vector<std::string>{"linux-" + own->arch() + "-app", "linux-" + own->arch()}));
}

TEST(GetUpdater, FailsWithoutEndpoints) {
  // A default-constructed config has an empty endpoint list, which create refuses before anything
  // else is checked.
  UpdaterConfig config;
  auto u = Updater::create(config, *kavuno::base::parse_version("0.1.2"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "Updater does not have any endpoints set.");
}

TEST(UpdateError, DisplayedTexts) {
  struct Case {
    UpdateError error;
    const char* text;
  };
  // Details are put into the message where the kind's template places them: the platform name, the
  // list of fallback keys, and the signed version before the announced one. DownloadStatus wraps
  // its whole message in backticks, and Io passes its detail through unchanged.
  const Case cases[] = {
      {UpdateError::make(Kind::NoRelease), "Could not fetch a valid release JSON from the remote"},
      {UpdateError::make(Kind::PlatformNotFound, "linux-x86_64"),
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {UpdateError::make(Kind::NoPlatformKey, R"(["linux-x86_64-app", "linux-x86_64"])"),
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {UpdateError::make(Kind::DownloadStatus, "404 Not Found"),
       "`Download request failed with status: 404 Not Found`"},
      {UpdateError::make(Kind::SignedVersionDiffers, "0.2.0", "0.2.1"),
       "The update was signed for version 0.2.0 but the update endpoint announced version 0.2.1. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {UpdateError::make(Kind::SignedVersionMissing),
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
      {UpdateError::make(Kind::StagingVolume),
       "temp directory is not on the same mount point as the app"},
      {UpdateError::make(Kind::PreviousAppLeft, "/opt/Kavuno (previous version)"),
       "failed to install the update and to restore the previous app, which was left at "
       "/opt/Kavuno (previous version)"},
      {UpdateError::make(Kind::Io, "Permission denied"), "Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // Only containment is checked for NotText: the message must quote its detail, wherever it places
  // it.
  EXPECT_NE(UpdateError::make(Kind::NotText, "//79").text().find("//79"), std::string::npos);
}

}  // namespace
