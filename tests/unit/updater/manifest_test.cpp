/*
 * Checks three things: how decode_manifest turns release-manifest JSON into a manifest or a
 * ManifestDecoding error, how check_rfc3339 judges date-time text, and how endpoint_url fills
 * placeholders in an updater endpoint. The decoding test walks a table of cases. Each case names
 * either the version text the manifest should carry or the error text it should fail with. The
 * cases cover version syntax, field types, missing and duplicate fields, the per-platform map and
 * the six-element array form of a manifest.
 */
#include <gtest/gtest.h>

#include "plugins/updater/updater.hpp"

namespace {

using namespace kavuno::plugins::updater;
using nlohmann::json;

TEST(ReleaseManifest, DecodesOrFailsWithItsText) {
  // Exactly one of version and error is non-null in each case; an empty error string asks only for
  // a non-empty message of the ManifestDecoding kind.
  struct Case {
    const char* json;
    const char* version;  // the decoded version text, or nullptr
    const char* error;    // the error text, or nullptr
  };
  // Leading lowercase v's are dropped ("vv0.2.0-beta.1+7" gives "0.2.0-beta.1+7"), but "V",
  // two-part and leading-zero versions fail. "name" stands in for "version", so giving both is a
  // duplicate. Unknown keys such as "extra" are ignored. Without "platforms", url and signature
  // are required at top level. A JSON array must hold exactly six elements.
  const Case cases[] = {
      {R"({"version":"0.2.0","url":"https://d.example/a.tar.gz","signature":"S"})", "0.2.0",
       nullptr},
      {R"({"version":"vv0.2.0-beta.1+7","url":"https://d.example/a","signature":"S"})",
       "0.2.0-beta.1+7", nullptr},
      {R"({"name":"v1.0.0","url":"https://d.example/a","signature":"S","extra":[1]})", "1.0.0",
       nullptr},
      {R"({"version":"V0.2.0","url":"https://d.example/a","signature":"S"})", nullptr, ""},
      {R"({"version":"0.2","url":"https://d.example/a","signature":"S"})", nullptr, ""},
      {R"({"version":"01.2.0","url":"https://d.example/a","signature":"S"})", nullptr, ""},
      {R"({"version":2,"url":"https://d.example/a","signature":"S"})", nullptr,
       "invalid type: integer `2`, expected a string"},
      {R"({"url":"https://d.example/a","signature":"S"})", nullptr, "missing field `version`"},
      {R"({"version":"0.2.0","name":"0.2.0","url":"https://d.example/a","signature":"S"})", nullptr,
       "duplicate field `version`"},
      {R"({"version":"0.2.0","signature":"S"})", nullptr,
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"https://d.example/a","platforms":null})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"not a url","signature":"S"})", nullptr, ""},
      {R"({"version":"0.2.0","url":"https://d.example/a","signature":5})", nullptr,
       "invalid type: integer `5`, expected a string"},
      {R"({"version":"0.2.0","notes":null,"pub_date":null,"url":"https://d.example/a","signature":"S"})",
       "0.2.0", nullptr},
      {R"({"version":"0.2.0","notes":7,"url":"https://d.example/a","signature":"S"})", nullptr,
       "invalid type: integer `7`, expected a string"},
      {R"({"version":"0.2.0","pub_date":"2024-02-30T10:00:00Z","url":"https://d.example/a","signature":"S"})",
       nullptr, "invalid value for `pub_date`: the 'day' component is out of range"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://d.example/a","signature":"S","size":3}}})",
       "0.2.0", nullptr},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"S"}}})", nullptr,
       "missing field `url`"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://d.example/a"}}})", nullptr,
       "missing field `signature`"},
      {R"({"version":"0.2.0","platforms":[],"url":"https://d.example/a","signature":"S"})", nullptr,
       "invalid type: sequence, expected a map of platforms"},
      // With platforms, the top-level fields need only fit their types.
      {R"({"version":"0.2.0","platforms":{},"url":null})", "0.2.0", nullptr},
      {R"({"version":"0.2.0","platforms":{},"url":"::"})", nullptr, ""},
      {R"(["0.3.0",null,"2024-05-01T12:30:00.25+02:00",null,"https://d.example/a","S"])", "0.3.0",
       nullptr},
      {R"(["0.3.0",null,null,null,"https://d.example/a"])", nullptr,
       "invalid length 5, expected a release manifest of 6 elements"},
      {R"("0.3.0")", nullptr, "invalid type: string \"0.3.0\", expected a release manifest object"},
  };
  // SCOPED_TRACE tags every failure with the JSON text, so a table row that fails can be told
  // apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = decode_manifest(json::parse(c.json));
    if (c.version) {
      // Streaming the error text shows why decoding failed when a case was meant to succeed.
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->version.to_string(), c.version);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind, UpdateError::Kind::ManifestDecoding);
      EXPECT_FALSE(m.error().text().empty());
      // Dereferencing is fine here because error is non-null whenever version is null; an empty
      // string skips the exact comparison.
      if (*c.error) {
        EXPECT_EQ(m.error().text(), c.error);
      }
    }
  }
}

// notes and pub_date are kept as the given text, and platforms keeps each key paired with its
// entry, which holds its own url and signature beside the top-level ones.
TEST(ReleaseManifest, CarriesFieldsAndPlatforms) {
  auto m = decode_manifest(json::parse(R"({"version":"0.2.0","notes":"n",
      "pub_date":"2024-05-01T12:30:00Z","url":"https://top.example/x","signature":"T",
      "platforms":{"linux-x86_64":{"url":"https://d.example/a.tar.gz","signature":"S"}}})"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->pub_date, "2024-05-01T12:30:00Z");
  // Both conditions must hold before at(0) is read, so ASSERT stops the test instead of indexing
  // an empty or absent list.
  ASSERT_TRUE(m->platforms && m->platforms->size() == 1);
  EXPECT_EQ(m->platforms->at(0).first, "linux-x86_64");
  EXPECT_EQ(m->platforms->at(0).second.url.href(), "https://d.example/a.tar.gz");
  EXPECT_EQ(m->platforms->at(0).second.signature, "S");
}

// Lowercase t and z, up to nine fractional digits and a leap second at 23:59 UTC are accepted;
// "00:59:60+01:00" is the same UTC minute. Rejected: a non-leap Feb 29, a space separator, no
// offset, month 13, hour 24, a bare dot, second 60 outside 23:59 UTC, an offset without a colon, a
// date alone, and trailing text.
TEST(ReleaseManifest, Rfc3339Dates) {
  const char* good[] = {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z",
                        "2024-02-29T00:00:00.123456789-07:30", "2016-12-31T23:59:60Z",
                        "2017-01-01T00:59:60+01:00"};
  for (const char* d : good) EXPECT_TRUE(check_rfc3339(d)) << d;
  const char* bad[] = {"2023-02-29T00:00:00Z", "2024-05-01 12:30:00Z",     "2024-05-01T12:30:00",
                       "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",     "2024-05-01T12:30:00.Z",
                       "2024-05-01T12:30:60Z", "2024-05-01T12:30:00+0200", "2024-05-01",
                       "2024-05-01T12:30:00Zx"};
  for (const char* d : bad) EXPECT_FALSE(check_rfc3339(d)) << d;
}

// Every occurrence of each placeholder is replaced, in the path and in the query alike, and the
// "+" of "1.0.0+b" comes out as %2B in both places.
TEST(EndpointUrl, FillsTemplateVariables) {
  auto version = *kavuno::base::parse_version("1.0.0+b");
  auto endpoint = *kavuno::base::parse_url(
      "https://d.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}.json"
      "?t={{target}}&a={{arch}}&v={{current_version}}&b={{bundle_type}}");
  auto url = endpoint_url(endpoint, version, "linux", "x86_64", "app");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(),
            "https://d.example/linux/x86_64/1.0.0%2Bb/app.json?t=linux&a=x86_64&v=1.0.0%2Bb&b=app");

  // An endpoint with no placeholders comes back unchanged; the result is dereferenced directly
  // because this call is expected to succeed.
  auto plain = *kavuno::base::parse_url("https://d.example/desktop/stable.json");
  EXPECT_EQ(endpoint_url(plain, version, "linux", "x86_64", "app")->href(),
            "https://d.example/desktop/stable.json");
}

}  // namespace
