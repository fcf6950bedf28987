// Runs the web-platform-tests URL Pattern data (urlpatterntestdata.json) the way its own harness
// does: constructor errors, the compiled component strings, test() and exec() with their groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "base/url_pattern.hpp"

namespace kavuno::base {
namespace {

using nlohmann::json;

// The eight component names in the order both check loops walk them. pattern_component,
// result_component and base_component each map any name not matched earlier to the hash, so every
// name here must be spelled exactly.
constexpr const char* kComponents[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

// The data holds lone UTF-16 surrogates, which JavaScript turns into U+FFFD on the way into a
// USVString; do the same so the JSON parses as UTF-8.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    const char a = static_cast<char>(std::tolower(text[i + 2]));
    const char b = static_cast<char>(std::tolower(text[i + 3]));
    return a == 'd' && b >= lo && b <= hi;
  };
  std::string out;
  bool after_high = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      after_high = false;
      continue;
    }
    if (surrogate_at(i, '8', 'b')) {
      after_high = surrogate_at(i + 6, 'c', 'f');
      out.append(after_high ? text.substr(i, 6) : std::string("\\uFFFD"));
      i += 6;
      continue;
    }
    // A low surrogate survives only directly after a kept high one. Resetting after_high means a
    // second low escape after a complete pair is replaced.
    if (surrogate_at(i, 'c', 'f')) {
      out.append(after_high ? text.substr(i, 6) : std::string("\\uFFFD"));
      after_high = false;
      i += 6;
      continue;
    }
    // Any other character ends a pending pair.
    after_high = false;
    out += text[i++];
  }
  return out;
}

const json& all_cases() {
  // Read and parsed once, on the first call. Entries that are not objects are dropped, so every
  // index in case_indices, describe and the test names counts objects only.
  static const json cases = [] {
    std::ifstream in(std::string(KAVUNO_TESTDATA_DIR) + "/url/urlpatterntestdata.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    json parsed = json::parse(replace_lone_surrogates(buffer.str()));
    json objects = json::array();
    for (auto& c : parsed) {
      if (c.is_object()) objects.push_back(c);
    }
    return objects;
  }();
  return cases;
}

// Splits the cases by the first constructor argument. A string goes to the string suite. A
// dictionary or an empty argument list goes to the dictionary suite.
std::vector<std::size_t> case_indices(bool string_patterns) {
  std::vector<std::size_t> out;
  const json& cases = all_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& p = cases[i]["pattern"];
    const bool is_string = !p.empty() && p[0].is_string();
    if (is_string == string_patterns) out.push_back(i);
  }
  return out;
}

// Copies only the keys present, so absent ones stay nullopt and count as unspecified. Keys other
// than these nine are ignored, and a value that is not a string throws from get.
UrlPatternInit to_init(const json& j) {
  UrlPatternInit init;
  auto take = [&](const char* key, std::optional<std::string>& member) {
    if (j.contains(key)) member = j[key].get<std::string>();
  };
  take("protocol", init.protocol);
  take("username", init.username);
  take("password", init.password);
  take("hostname", init.hostname);
  take("port", init.port);
  take("pathname", init.pathname);
  take("search", init.search);
  take("hash", init.hash);
  take("baseURL", init.base_url);
  return init;
}

std::string pattern_component(const UrlPattern& p, std::string_view name) {
  if (name == "protocol") return p.protocol();
  if (name == "username") return p.username();
  if (name == "password") return p.password();
  if (name == "hostname") return p.hostname();
  if (name == "port") return p.port();
  if (name == "pathname") return p.pathname();
  if (name == "search") return p.search();
  return p.hash();
}

const UrlPatternComponentResult& result_component(const UrlPatternResult& r,
                                                  std::string_view name) {
  if (name == "protocol") return r.protocol;
  if (name == "username") return r.username;
  if (name == "password") return r.password;
  if (name == "hostname") return r.hostname;
  if (name == "port") return r.port;
  if (name == "pathname") return r.pathname;
  if (name == "search") return r.search;
  return r.hash;
}

// The URL API getter of a base URL, without its separator.
std::string base_component(const Url& url, std::string_view name) {
  if (name == "protocol") return url.scheme;
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port_text();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.query.value_or("");
  return url.fragment.value_or("");
}

// The constructor's arguments as the JavaScript overloads read them. Argument shapes that the
// JavaScript constructor rejects (a base URL next to a dictionary, options before a base URL)
// have no C++ form and count as errors.
std::expected<UrlPattern, UrlPatternError> construct(const json& args) {
  // No arguments behaves like constructing from an empty dictionary.
  if (args.empty()) return UrlPattern::create(UrlPatternInit{});
  std::optional<std::string> base;
  UrlPatternOptions options;
  auto read_options = [&](const json& o) { options.ignore_case = o.value("ignoreCase", false); };
  // A string second argument is the base URL, and options may follow it. Any other second argument
  // is the options, and a third argument after it is rejected. For example, ["/a", {"ignoreCase":
  // true}] gives options and no base.
  if (args.size() > 1) {
    if (args[1].is_string()) {
      base = args[1].get<std::string>();
      if (args.size() > 2) read_options(args[2]);
    } else {
      if (args.size() > 2) return std::unexpected(UrlPatternError{"options before a base URL"});
      read_options(args[1]);
    }
  }
  if (args[0].is_string()) {
    return UrlPattern::create(args[0].get<std::string>(), base, options);
  }
  if (base) return std::unexpected(UrlPatternError{"a base URL next to a dictionary"});
  return UrlPattern::create(to_init(args[0]), options);
}

// An expected_obj of "error" only requires the constructor to fail; nothing else is checked for
// that entry.
void check_case(const json& entry) {
  const json& args = entry["pattern"];
  const auto pattern = construct(args);
  if (entry.value("expected_obj", json()) == "error") {
    EXPECT_FALSE(pattern.has_value()) << "constructor should fail";
    return;
  }
  ASSERT_TRUE(pattern.has_value()) << pattern.error().message;

  const json expected_obj = entry.value("expected_obj", json::object());
  const json empty_components = entry.value("exactly_empty_components", json::array());
  auto exactly_empty = [&](const std::string& c) {
    return std::find(empty_components.begin(), empty_components.end(), c) != empty_components.end();
  };
  std::optional<Url> base;
  // The base used for inherited components comes either from the dictionary's baseURL or from a
  // string second argument.
  if (!args.empty() && args[0].is_object() && args[0].contains("baseURL")) {
    base = *parse_url(args[0]["baseURL"].get<std::string>());
  } else if (args.size() > 1 && args[1].is_string()) {
    base = *parse_url(args[1].get<std::string>());
  }
  static const std::map<std::string, std::vector<std::string>> kEarlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  const json first = args.empty() ? json::object() : args[0];
  for (const std::string c : kComponents) {
    std::string expected;
    if (expected_obj.contains(c)) {
      expected = expected_obj[c].get<std::string>();
    } else if (exactly_empty(c)) {
      expected = "";
    } else if (first.is_object() && first.contains(c) && !first[c].get<std::string>().empty()) {
      expected = first[c].get<std::string>();
    } else if (first.is_object() &&
               std::any_of(kEarlier.at(c).begin(), kEarlier.at(c).end(),
                           [&](const std::string& e) { return first.contains(e); })) {
      expected = "*";
    } else if (base && c != "username" && c != "password") {
      expected = base_component(*base, c);
    } else {
      expected = "*";
    }
    EXPECT_EQ(pattern_component(*pattern, c), expected) << "component " << c;
  }

  // Entries without inputs test only the constructor and the compiled strings.
  if (!entry.contains("inputs")) return;
  const json& inputs = entry["inputs"];
  const json expected_match = entry.value("expected_match", json());
  std::optional<UrlPatternResult> result;
  // An empty input list is run as exec of an empty dictionary. A string input runs both exec and
  // test, which must agree on whether it matches.
  if (inputs.empty()) {
    result = pattern->exec(UrlPatternInit{});
  } else if (inputs[0].is_string()) {
    std::optional<std::string> input_base;
    if (inputs.size() > 1) input_base = inputs[1].get<std::string>();
    result = pattern->exec(inputs[0].get<std::string>(), input_base);
    EXPECT_EQ(pattern->test(inputs[0].get<std::string>(), input_base), result.has_value());
  } else if (inputs.size() > 1) {
    // A dictionary with a base URL next to it throws in JavaScript; C++ cannot even ask.
    EXPECT_EQ(expected_match, "error");
    return;
  } else {
    result = pattern->exec(to_init(inputs[0]));
  }
  // A missing expected_match also reads as null here, so the entry must not match.
  if (expected_match.is_null()) {
    EXPECT_FALSE(result.has_value()) << "should not match";
    return;
  }
  ASSERT_TRUE(result.has_value()) << "should match";

  // The result must echo its inputs: expected_match.inputs when given, otherwise the inputs as
  // passed. Strings must stay strings and dictionaries must stay dictionaries.
  const json& expected_inputs =
      expected_match.contains("inputs") ? expected_match["inputs"] : inputs;
  if (!inputs.empty()) {
    ASSERT_EQ(result->inputs.size(), expected_inputs.size());
    for (std::size_t i = 0; i < expected_inputs.size(); ++i) {
      if (expected_inputs[i].is_string()) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result->inputs[i]));
        EXPECT_EQ(std::get<std::string>(result->inputs[i]), expected_inputs[i].get<std::string>());
      } else {
        ASSERT_TRUE(std::holds_alternative<UrlPatternInit>(result->inputs[i]));
        EXPECT_EQ(std::get<UrlPatternInit>(result->inputs[i]), to_init(expected_inputs[i]));
      }
    }
  }

  // A component absent from expected_match expects empty input with one group "0" holding "". A
  // component listed as exactly empty expects no groups at all.
  for (const std::string c : kComponents) {
    json expected;
    if (expected_match.contains(c)) {
      expected = expected_match[c];
    } else {
      expected = {{"input", ""}, {"groups", json::object()}};
      if (!exactly_empty(c)) expected["groups"]["0"] = "";
    }
    const UrlPatternComponentResult& actual = result_component(*result, c);
    EXPECT_EQ(actual.input, expected["input"].get<std::string>()) << "input of " << c;
    // Groups are compared as maps, so their order does not matter. A JSON null means the group
    // took no part, and it compares as nullopt.
    std::map<std::string, std::optional<std::string>> want, got;
    for (const auto& [k, v] : expected["groups"].items()) {
      want[k] = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
    }
    for (const auto& [k, v] : actual.groups) got[k] = v;
    EXPECT_EQ(got, want) << "groups of " << c;
  }
}

// Shown through SCOPED_TRACE so a failure names the data index and its arguments.
std::string describe(std::size_t index) {
  const json& c = all_cases()[index];
  return "#" + std::to_string(index) + " pattern " + c["pattern"].dump() +
         (c.contains("inputs") ? " inputs " + c["inputs"].dump() : "");
}

class StringPatternCases : public ::testing::TestWithParam<std::size_t> {};
class DictionaryPatternCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StringPatternCases, MatchesTheData) {
  SCOPED_TRACE(describe(GetParam()));
  check_case(all_cases()[GetParam()]);
}

TEST_P(DictionaryPatternCases, MatchesTheData) {
  SCOPED_TRACE(describe(GetParam()));
  check_case(all_cases()[GetParam()]);
}

// Names use the index into all_cases, so a name like "case12" leads straight back to that entry.
std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return "case" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(UrlPatternData, StringPatternCases,
                         ::testing::ValuesIn(case_indices(true)), case_name);
INSTANTIATE_TEST_SUITE_P(UrlPatternData, DictionaryPatternCases,
                         ::testing::ValuesIn(case_indices(false)), case_name);

}  // namespace
}  // namespace kavuno::base
