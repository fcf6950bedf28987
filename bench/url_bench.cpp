// Speed of the standards layer: URL parsing, origin comparison and URL Pattern matching.
// Counters: "per_url" / "per_match" / "per_compare" are the time of one operation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/remote_pattern.hpp"
#include "base/url.hpp"
#include "base/url_pattern.hpp"

namespace {

using kavuno::base::Origin;
using kavuno::base::Url;
using kavuno::base::UrlPattern;

struct Case {
  std::string input;
  std::optional<Url> base;
};

// Every input of the web platform's URL test data, with its base URL parsed ahead of time.
const std::vector<Case>& test_data_cases() {
  static const std::vector<Case> cases = [] {
    std::ifstream in(KAVUNO_TESTDATA_DIR "/url/urltestdata.json");
    if (!in) throw std::runtime_error("cannot read urltestdata.json");
    auto json = nlohmann::json::parse(in);
    std::vector<Case> out;
    for (const auto& c : json) {
      if (!c.is_object()) continue;
      Case k{c.at("input").get<std::string>(), std::nullopt};
      if (c.contains("base") && c.at("base").is_string()) {
        auto base = kavuno::base::parse_url(c.at("base").get<std::string>());
        if (!base) continue;
        k.base = std::move(*base);
      }
      out.push_back(std::move(k));
    }
    return out;
  }();
  return cases;
}

// Addresses a web app and its window see every day.
const std::vector<std::string>& typical_urls() {
  static const std::vector<std::string> urls = {
      "https://app.kavuno.example/",
      "https://app.kavuno.example/login",
      "https://app.kavuno.example/login?next=%2Fhome",
      "https://app.kavuno.example/home",
      "https://app.kavuno.example/home#inbox",
      "https://app.kavuno.example/projects/1842/tasks?filter=open&sort=-updated",
      "https://app.kavuno.example/projects/1842/tasks/99310",
      "https://app.kavuno.example/projects/1842/files/report%202024.pdf",
      "https://app.kavuno.example/settings/profile",
      "https://app.kavuno.example/settings/notifications?tab=email",
      "https://app.kavuno.example/search?q=%EA%B2%80%EC%83%89&page=2",
      "https://app.kavuno.example/search?q=검색어",
      "https://app.kavuno.example/api/v1/users/me",
      "https://app.kavuno.example/api/v1/projects?limit=50&offset=100",
      "https://app.kavuno.example/static/js/main.3f9a1c.js",
      "https://app.kavuno.example/static/css/app.css?v=12",
      "https://app.kavuno.example/assets/fonts/Pretendard-Regular.woff2",
      "https://app.kavuno.example/../etc/./passwd",
      "https://app.kavuno.example:443/home",
      "https://APP.Kavuno.Example/Home",
      "https://app.kavuno.example/oauth/callback?code=4%2F0AX4XfWh&state=xyz#_=_",
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=abc&redirect_uri=https%3A%2F%2Fapp",
      "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?response_type=code",
      "https://github.com/login/oauth/authorize?scope=user%3Aemail",
      "https://cdn.jsdelivr.net/npm/lodash@4.17.21/lodash.min.js",
      "https://fonts.googleapis.com/css2?family=Noto+Sans+KR:wght@400;700&display=swap",
      "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s",
      "https://docs.kavuno.example/guide/getting-started#install",
      "https://help.kavuno.example/articles/360001234567",
      "https://status.kavuno.example/",
      "https://download.kavuno.example/desktop/stable.json",
      "https://download.kavuno.example/desktop/0.2.0/kavuno-linux-x86_64.tar.gz",
      "https://user:secret@app.kavuno.example/private",
      "https://xn--9n2bp8q.example/",
      "https://한국.example/경로",
      "https://192.168.0.10:8443/dashboard",
      "https://[2001:db8::1]/",
      "http://127.0.0.1:49152/__probe",
      "http://localhost:3000/",
      "ws://127.0.0.1:9000/socket",
      "wss://app.kavuno.example/realtime?token=eyJhbGciOiJIUzI1NiJ9",
      "mailto:support@kavuno.example?subject=Hello%20there",
      "tel:+82-2-1234-5678",
      "kavuno://localhost/",
      "kavuno://localhost/index.html",
      "kavuno://localhost/index.html#https://app.kavuno.example/home",
      "about:blank",
      "data:text/html,%3Ch1%3EHi%3C%2Fh1%3E",
      "blob:https://app.kavuno.example/550e8400-e29b-41d4-a716-446655440000",
      "file:///home/user/Downloads/report.pdf",
  };
  return urls;
}

void set_per_item(benchmark::State& state, const char* name, std::size_t per_iteration) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(per_iteration),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseUrlTestData(benchmark::State& state) {
  const auto& cases = test_data_cases();
  for (auto _ : state) {
    for (const auto& c : cases) {
      auto url =
          c.base ? kavuno::base::parse_url(c.input, *c.base) : kavuno::base::parse_url(c.input);
      benchmark::DoNotOptimize(url);
    }
  }
  set_per_item(state, "per_url", cases.size());
}
BENCHMARK(BM_ParseUrlTestData);

void BM_ParseTypicalUrls(benchmark::State& state) {
  const auto& urls = typical_urls();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto url = kavuno::base::parse_url(u);
      benchmark::DoNotOptimize(url);
    }
  }
  set_per_item(state, "per_url", urls.size());
}
BENCHMARK(BM_ParseTypicalUrls);

void BM_ParseAndSerializeTypicalUrls(benchmark::State& state) {
  const auto& urls = typical_urls();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto url = kavuno::base::parse_url(u);
      if (url) benchmark::DoNotOptimize(url->href());
    }
  }
  set_per_item(state, "per_url", urls.size());
}
BENCHMARK(BM_ParseAndSerializeTypicalUrls);

// A path of many short segments against the same bytes as a query, which is copied in runs: the
// path should cost no more than a small multiple of the query.
std::string many_segments() {
  std::string bytes;
  for (int i = 0; i < (1 << 19); ++i) bytes += "a/";
  return bytes;
}

void BM_ParseLongPath(benchmark::State& state) {
  const std::string input = "http://h/" + many_segments();
  for (auto _ : state) {
    auto url = kavuno::base::parse_url(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ParseLongPath);

void BM_ParseLongQuery(benchmark::State& state) {
  const std::string input = "http://h/?" + many_segments();
  for (auto _ : state) {
    auto url = kavuno::base::parse_url(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ParseLongQuery);

std::vector<Url> parsed_typical_urls() {
  std::vector<Url> out;
  for (const auto& u : typical_urls()) {
    if (auto url = kavuno::base::parse_url(u)) out.push_back(std::move(*url));
  }
  return out;
}

// The navigation policy's question: is this URL on the web origin?
void BM_OriginCompare(benchmark::State& state) {
  const auto urls = parsed_typical_urls();
  const Origin web = kavuno::base::parse_url("https://app.kavuno.example")->origin();
  std::vector<Origin> origins;
  for (const auto& u : urls) origins.push_back(u.origin());
  for (auto _ : state) {
    for (const auto& o : origins) benchmark::DoNotOptimize(o == web);
  }
  set_per_item(state, "per_compare", origins.size());
}
BENCHMARK(BM_OriginCompare);

// The same question from a parsed URL, computing its origin each time.
void BM_OriginOfUrlAndCompare(benchmark::State& state) {
  const auto urls = parsed_typical_urls();
  const Origin web = kavuno::base::parse_url("https://app.kavuno.example")->origin();
  for (auto _ : state) {
    for (const auto& u : urls) benchmark::DoNotOptimize(u.origin() == web);
  }
  set_per_item(state, "per_compare", urls.size());
}
BENCHMARK(BM_OriginOfUrlAndCompare);

void match_all(benchmark::State& state, const UrlPattern& pattern) {
  const auto urls = parsed_typical_urls();
  for (auto _ : state) {
    for (const auto& u : urls) benchmark::DoNotOptimize(pattern.test(u));
  }
  set_per_item(state, "per_match", urls.size());
}

// The remote grant pattern of the web origin.
void BM_RemotePatternMatch(benchmark::State& state) {
  auto pattern = kavuno::base::compile_remote_url_pattern("https://app.kavuno.example/*");
  if (!pattern) {
    state.SkipWithError(pattern.error().message.c_str());
    return;
  }
  match_all(state, *pattern);
}
BENCHMARK(BM_RemotePatternMatch);

// A pattern with named groups, a regexp group and optional parts.
void BM_GroupPatternMatch(benchmark::State& state) {
  auto pattern =
      UrlPattern::create("http{s}?://{*.}?kavuno.example/projects/:project(\\d+)/:kind?/*?q=*");
  if (!pattern) {
    state.SkipWithError(pattern.error().message.c_str());
    return;
  }
  match_all(state, *pattern);
}
BENCHMARK(BM_GroupPatternMatch);

void BM_PatternMatchFromString(benchmark::State& state) {
  auto pattern = kavuno::base::compile_remote_url_pattern("https://app.kavuno.example/*");
  if (!pattern) {
    state.SkipWithError(pattern.error().message.c_str());
    return;
  }
  const auto& urls = typical_urls();
  for (auto _ : state) {
    for (const auto& u : urls) benchmark::DoNotOptimize(pattern->test(u));
  }
  set_per_item(state, "per_match", urls.size());
}
BENCHMARK(BM_PatternMatchFromString);

void BM_CompilePattern(benchmark::State& state) {
  for (auto _ : state) {
    auto p = kavuno::base::compile_remote_url_pattern("https://app.kavuno.example/*");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CompilePattern);

}  // namespace
