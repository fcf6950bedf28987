// The URL parser against the web-platform-tests data: parsing, IDNA and the URL API's setters
// (which exercise every state override).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/url.hpp"
#include "base/url_detail.hpp"

namespace kavuno::base {
namespace {

using nlohmann::json;

// Each file is read once per process; cases point into it, so gtest's copies stay cheap.
const json& load(const std::string& name) {
  // A std::map never moves its elements on insert, so a reference handed out here, and every
  // ParseCase pointer into it, stays valid for the whole process.
  static std::map<std::string, json> files;
  auto it = files.find(name);
  if (it != files.end()) return it->second;
  std::ifstream in(std::string(KAVUNO_TESTDATA_DIR) + "/url/" + name);
  // This throws while the suites are being instantiated, before any test runs.
  if (!in) throw std::runtime_error("missing test data " + name);
  return files.emplace(name, json::parse(in)).first->second;
}

// A gtest-safe name that still shows the input.
std::string case_name(std::size_t index, const std::string& text) {
  std::string name = "c" + std::to_string(index) + "_";
  for (unsigned char c : text) {
    if (name.size() > 48) break;
    name.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '_');
  }
  return name;
}

// Cases whose expectation comes from a newer Unicode version (15.1) than the mapping table of
// this system's libidn2 carries. Keyed by input.
const std::map<std::string, std::string>& unicode_version_failures() {
  // Looked up by ToAscii with the raw input; each value is the reason shown when that case is
  // skipped.
  static const std::map<std::string, std::string> cases = {
      {"\u1E9E.com", "U+1E9E maps to U+00DF only since Unicode 15.1; older tables give \"ss\""},
      {"\u1E9E.foo.com", "U+1E9E maps to U+00DF only since Unicode 15.1; older tables give \"ss\""},
      {"look\u180Eout.net", "U+180E became an ignored code point in Unicode 15.1"},
      {"look\u206Bout.net", "U+206B became an ignored code point in Unicode 15.1"},
      {"\u04C0.com", "U+04C0 maps to U+04CF only since Unicode 15.1"},
      {"\u2183.com", "U+2183 maps to U+2184 only since Unicode 15.1"},
      {"\U0002F868.com",
       "U+2F868 maps to U+36FC only since Unicode 15.1; before it was disallowed"},
  };
  return cases;
}

// Checks `got` against the fields `expected` names; returns a description of the mismatches.
std::string compare(const Url& got, const json& expected) {
  // Only fields that the expected object contains are checked, so an empty result means every
  // named field matched.
  std::string out;
  auto check = [&](const char* field, const std::string& value) {
    if (expected.contains(field) && expected[field].get<std::string>() != value)
      out += std::string(field) + ": got \"" + value + "\", want \"" +
             expected[field].get<std::string>() + "\"\n";
  };
  check("href", got.href());
  check("protocol", got.protocol());
  check("username", got.username);
  check("password", got.password);
  // The data's "host" includes the port, which is why host_port() is used here, while "hostname"
  // leaves it out.
  check("host", got.host_port());
  check("hostname", got.hostname());
  check("port", got.port_text());
  check("pathname", got.pathname());
  check("search", got.search());
  check("hash", got.hash());
  // An opaque origin serializes as "null", which is the value the data expects for one.
  check("origin", got.origin().serialize());
  return out;
}

// --- urltestdata.json ---

struct ParseCase {
  // The position within the whole array, comment strings included, so a test name points to the
  // entry in the file.
  std::size_t index;
  const json* data;
};

// The objects of a test-data array; its strings are comments.
std::vector<ParseCase> object_cases(const char* file) {
  std::vector<ParseCase> out;
  const auto& all = load(file);
  // Only objects are cases; the strings between them are skipped.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].is_object()) out.push_back({i, &all[i]});
  return out;
}

class UrlTestData : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlTestData, Parses) {
  const json& t = *GetParam().data;
  const auto input = t["input"].get<std::string>();
  // A std::expected must hold something, so this starts as an error; both branches below overwrite
  // it.
  std::expected<Url, UrlError> result = std::unexpected(UrlError::RelativeUrlWithoutBase);
  // A null base means the input is parsed on its own. Otherwise the base has to parse first, and
  // the input is then resolved against it.
  if (t["base"].is_null()) {
    result = parse_url(input);
  } else {
    auto base = parse_url(t["base"].get<std::string>());
    ASSERT_TRUE(base.has_value()) << "base does not parse";
    result = join_url(*base, input);
  }
  if (t.value("failure", false)) {
    // gtest builds this message only when the expectation fails, that is, when result does hold a
    // value, so href() is never called on an error.
    EXPECT_FALSE(result.has_value()) << "input: " << input << "\nparsed as " << result->href();
    return;
  }
  ASSERT_TRUE(result.has_value()) << "input: " << input << "\nerror: " << message(result.error());
  EXPECT_EQ(compare(*result, t), "") << "input: " << input;
  // The serializer's output parses back to the same URL.
  auto again = parse_url(result->href());
  ASSERT_TRUE(again.has_value()) << result->href();
  EXPECT_EQ(again->href(), result->href());
}

INSTANTIATE_TEST_SUITE_P(
    Wpt, UrlTestData, ::testing::ValuesIn(object_cases("urltestdata.json")), [](const auto& info) {
      // The param type depends on the lambda's auto argument, so the call needs the template
      // keyword.
      return case_name(info.param.index, (*info.param.data)["input"].template get<std::string>());
    });

// --- toascii.json, through the URL parser and the host setter ---

class ToAscii : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ToAscii, Converts) {
  const json& t = *GetParam().data;
  const auto input = t["input"].get<std::string>();
  std::optional<std::string> want;
  // A null output means the input must be rejected as a host.
  if (!t["output"].is_null()) want = t["output"].get<std::string>();

  // The input is embedded as the host of a special-scheme URL so that it goes through
  // domain-to-ASCII.
  auto url = parse_url("https://" + input + "/x");
  std::optional<std::string> got;
  if (url) got = url->hostname();

  auto setter = parse_url("https://x/x");
  ASSERT_TRUE(setter.has_value());
  // On bad input the override leaves the host as "x", which is why that is the expected hostname
  // when want is empty. The result is not checked.
  parse_with_state_override(input, *setter, UrlState::Hostname);

  auto known = unicode_version_failures().find(input);
  if (known != unicode_version_failures().end()) {
    // A known case that starts to match makes this expectation fail, so that the stale entry is
    // noticed; GTEST_SKIP then ends the test.
    EXPECT_NE(got, want) << "passes now: drop it from the expected failures";
    GTEST_SKIP() << "expected to fail: " << known->second;
  }
  EXPECT_EQ(got, want) << "input: " << input;
  EXPECT_EQ(setter->hostname(), want.value_or("x")) << "hostname setter, input: " << input;
}

INSTANTIATE_TEST_SUITE_P(
    Wpt, ToAscii, ::testing::ValuesIn(object_cases("toascii.json")), [](const auto& info) {
      return case_name(info.param.index, (*info.param.data)["input"].template get<std::string>());
    });

// --- setters_tests.json ---

// The URL API's setters, built on the state overrides.
bool cannot_have_credentials_or_port(const Url& u) {
  // URLs without a host, with an empty host, or with the file scheme ignore the username, password
  // and port setters.
  return !u.host || u.host->empty() || u.scheme == "file";
}

void set(Url& u, const std::string& setter, const std::string& value) {
  if (setter == "protocol") {
    // The ":" ends the scheme state, as the protocol setter's input would.
    parse_with_state_override(value + ":", u, UrlState::SchemeStart);
  } else if (setter == "username" || setter == "password") {
    if (cannot_have_credentials_or_port(u)) return;
    std::string& target = setter == "username" ? u.username : u.password;
    target.clear();
    // Credentials are not parsed; the old value is replaced whole by the new one, percent-encoded
    // with the userinfo set.
    url_detail::append_percent_encoded(target, value, url_detail::EncodeSet::Userinfo);
  } else if (setter == "host" || setter == "hostname") {
    // A URL with an opaque path, such as mailto:, keeps its host unchanged.
    if (u.has_opaque_path) return;
    parse_with_state_override(value, u, setter == "host" ? UrlState::Host : UrlState::Hostname);
  } else if (setter == "port") {
    if (cannot_have_credentials_or_port(u)) return;
    // An empty value removes the port instead of being parsed.
    if (value.empty())
      u.port.reset();
    else
      parse_with_state_override(value, u, UrlState::Port);
  } else if (setter == "pathname") {
    if (u.has_opaque_path) return;
    // The path is emptied first, so the override builds it anew.
    u.path.clear();
    parse_with_state_override(value, u, UrlState::PathStart);
  } else if (setter == "search") {
    // An empty value removes the query, "?" included. Otherwise one leading "?" is stripped, and
    // the override starts from an empty query.
    if (value.empty()) {
      u.query.reset();
      return;
    }
    u.query = "";
    parse_with_state_override(value[0] == '?' ? value.substr(1) : value, u, UrlState::Query);
  } else if (setter == "hash") {
    // The same as for search: empty removes the fragment, and one leading "#" is stripped.
    if (value.empty()) {
      u.fragment.reset();
      return;
    }
    u.fragment = "";
    parse_with_state_override(value[0] == '#' ? value.substr(1) : value, u, UrlState::Fragment);
  } else if (setter == "href") {
    // A value that does not parse leaves the URL as it was.
    if (auto parsed = parse_url(value)) u = *parsed;
  }
}

struct SetterCase {
  std::string setter;
  std::size_t index;
  const json* data;
};

std::vector<SetterCase> setter_cases() {
  std::vector<SetterCase> out;
  const auto& all = load("setters_tests.json");
  // Each key of the top-level object names a setter and holds its array of cases. The "comment"
  // key holds no cases.
  for (const auto& [setter, cases] : all.items()) {
    if (setter == "comment") continue;
    for (std::size_t i = 0; i < cases.size(); ++i) out.push_back({setter, i, &cases[i]});
  }
  return out;
}

class Setters : public ::testing::TestWithParam<SetterCase> {};

TEST_P(Setters, Sets) {
  const auto& p = GetParam();
  auto url = parse_url((*p.data)["href"].get<std::string>());
  ASSERT_TRUE(url.has_value());
  const auto value = (*p.data)["new_value"].get<std::string>();
  set(*url, p.setter, value);
  EXPECT_EQ(compare(*url, (*p.data)["expected"]), "")
      << p.setter << " = \"" << value << "\" on " << (*p.data)["href"].get<std::string>();
}

// The setter's name leads, and the href plus the new value follow, because the index alone repeats
// across setters.
INSTANTIATE_TEST_SUITE_P(Wpt, Setters, ::testing::ValuesIn(setter_cases()), [](const auto& info) {
  return info.param.setter + "_" +
         case_name(info.param.index,
                   (*info.param.data)["href"].template get<std::string>() + " " +
                       (*info.param.data)["new_value"].template get<std::string>());
});

}  // namespace
}  // namespace kavuno::base
