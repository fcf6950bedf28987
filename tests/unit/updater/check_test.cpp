/*
 * Tests of Updater::check against a local HTTPS server signed by the suite's certificate. Each
 * test registers routes on `server`, starts it, then builds an UpdaterConfig from JSON (endpoints,
 * pubkey and any extra flags) and an Updater for a running version and executable path, and calls
 * check. The result has three shapes the tests tell apart: an UpdateError, an empty optional for
 * no update, or an Update. Routes must be registered before `start`; afterwards the server's
 * request list and per-path hit counts, with LogCapture's records, show which endpoints were asked
 * and what was logged.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "plugins/updater/updater.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/minisign.hpp"

namespace {

using namespace kavuno::plugins::updater;
using namespace kavuno::testing;
using Kind = UpdateError::Kind;
using kavuno::base::log::Level;
using nlohmann::json;

// A minimal manifest with a top-level url and signature and no `platforms` object; the tests find
// updates with the placeholder "SIG", so check does not verify the signature.
std::string manifest(std::string_view version, std::string_view url = "https://d.example/a.tgz") {
  return json{{"version", version}, {"url", url}, {"signature", "SIG"}}.dump();
}

class CheckTest : public TrustedTlsSuite {
 protected:
  // Runs one check for `endpoints` as the given running version; a config or create error comes
  // back as the check's own error, so a test can compare every outcome the same way.
  std::expected<std::optional<Update>, UpdateError> check(std::vector<std::string> endpoints,
                                                          json extra = json::object(),
                                                          std::string_view running = "0.1.2") {
    json settings = {{"endpoints", endpoints}, {"pubkey", "KEY"}};
    // `update` merges the extra flags into the settings, adding keys such as allowDowngrades or
    // overwriting the defaults.
    settings.update(extra);
    auto config = UpdaterConfig::from_json(settings);
    if (!config) return std::unexpected(config.error());
    // The running version is dereferenced unchecked, so `running` must parse; FindsANewerRelease
    // expects install_target to be this path's parent folder, "/opt/kavuno".
    auto u = Updater::create(*config, *kavuno::base::parse_version(running),
                             std::filesystem::path("/opt/kavuno/kavuno_desktop"));
    if (!u) return std::unexpected(u.error());
    return u->check();
  }

  // Body and type are captured by value because the handler runs long after this call returns; an
  // empty body sets no content, which the 204 and 500 routes rely on.
  void serve(const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    server.routes().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type.c_str());
    });
  }

  // Built with the suite's certificate, so checks against `server.url` pass certificate and host
  // name checks without any flag.
  Server server{cert_};
};

// A manifest that has both `platforms` and a top-level url: the Update must come from the
// "linux-<arch>-app" entry, with the single leading "v" of the version dropped.
TEST_F(CheckTest, FindsANewerRelease) {
  serve("/desktop/stable.json", 200,
        json{{"version", "v0.2.0"},
             {"notes", "fixes"},
             {"pub_date", "2024-05-01T12:30:00Z"},
             {"platforms",
              {{"linux-x86_64", {{"url", "https://d.example/plain.tgz"}, {"signature", "P"}}},
               {"linux-x86_64-app", {{"url", "https://d.example/app.tgz"}, {"signature", "A"}}},
               {"darwin-x86_64", {{"url", "https://d.example/mac.tgz"}, {"signature", "M"}}}}},
             {"url", "https://d.example/top.tgz"},
             {"signature", "T"}}
            .dump());
  server.start();
  auto r = check({server.url("/desktop/stable.json")});
  ASSERT_TRUE(r) << r.error().text();
  // The outer expected holds no error; the inner optional is set only when an update is available.
  ASSERT_TRUE(*r);
  const Update& u = **r;
  EXPECT_EQ(u.version, "0.2.0");
  EXPECT_EQ(u.current_version, "0.1.2");
  EXPECT_EQ(u.download_url.href(), "https://d.example/app.tgz");  // the -app key first
  EXPECT_EQ(u.signature, "A");
  EXPECT_EQ(u.notes, "fixes");
  EXPECT_EQ(u.pub_date, "2024-05-01T12:30:00Z");
  EXPECT_EQ(u.target, "linux");
  EXPECT_EQ(u.install_target, "/opt/kavuno");
  // raw_json keeps the whole manifest, including fields the Update does not map.
  EXPECT_EQ(u.raw_json.at("notes"), "fixes");

  auto requests = server.requests();
  // One endpoint gives exactly one request: no retry and no second fetch.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(requests[0].get_header_value("User-Agent"), user_agent());
  // The User-Agent carries the running version, here "0.1.2".
  EXPECT_EQ(user_agent(), "kavuno-updater/0.1.2");
}

// The table fixes the version rule against running 0.1.2: without allowDowngrades only a newer
// version is an update, where "+7" build metadata counts as newer and "-rc.1" as older; with it
// any version other than 0.1.2 is taken. "vv0.1.2" gives no update and no error.
TEST_F(CheckTest, VersionRule) {
  struct Case {
    const char* version;
    bool allow_downgrades;
    bool update;
  };
  const Case cases[] = {
      {"0.1.2", false, false},  {"v0.1.2", false, false},      {"vv0.1.2", false, false},
      {"0.1.2+7", false, true}, {"0.2.0-beta.1", false, true}, {"0.1.2-rc.1", false, false},
      {"0.1.1", false, false},  {"0.1.1", true, true},         {"0.1.2", true, false},
      {"0.1.2+7", true, true},  {"0.1.2-rc.1", true, true},
  };
  // Each case gets its own route, /m0 to /m10, because all routes must exist before the server
  // starts.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    serve("/m" + std::to_string(i), 200, manifest(cases[i].version));
  }
  server.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.version) + (c.allow_downgrades ? " downgrades" : ""));
    auto r =
        check({server.url("/m" + std::to_string(i))}, {{"allowDowngrades", c.allow_downgrades}});
    ASSERT_TRUE(r) << r.error().text();
    // `has_value` on the inner optional: does this case yield an update?
    EXPECT_EQ(r->has_value(), c.update);
  }
}

// Only a lower-case "v" is stripped, so "V0.2.0" makes the whole check fail with a decoding error
// rather than report no update.
TEST_F(CheckTest, CapitalVIsADecodingError) {
  serve("/m", 200, manifest("V0.2.0"));
  server.start();
  auto r = check({server.url("/m")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ManifestDecoding);
}

// Endpoints are tried in order. The expected rules: a failing status moves on to the next, and if
// none succeeds the result is the no-release error; 204 ends the check at once with no update,
// even after an earlier error; a 200 body that is not JSON ends it with an Http error; a manifest
// lacking its url is remembered while the next endpoint is asked, and is returned if later ones
// fail only by status; an unreachable endpoint moves on too, and its Http error is the one
// returned.
TEST_F(CheckTest, EndpointOutcomes) {
  serve("/good", 200, manifest("0.2.0", "https://d.example/good.tgz"));
  serve("/missing", 404, "not here", "text/plain");
  serve("/broken", 500, "");
  serve("/none", 204, "");
  serve("/html", 200, "<!doctype html><p>hello</p>", "text/html");
  serve("/undecodable", 200, R"({"version":"0.2.0"})");
  server.start();
  // Port 1 on localhost serves as an address no connection reaches.
  const std::string unreachable = "https://localhost:1/m.json";
  const std::string no_release = "Could not fetch a valid release JSON from the remote";

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* result;  // "update", "none", or an error: "no release", "decoding", "http",
                         // "http decoding"
  };
  // In "undecodable then unreachable" the later send failure, not the remembered decoding error,
  // is what the check returns.
  const Case cases[] = {
      {"404 then good", {"/missing", "/good"}, "update"},
      {"only 404", {"/missing"}, "no release"},
      {"500 and 404", {"/broken", "/missing"}, "no release"},
      {"204 ends at once", {"/missing", "/none", "/good"}, "none"},
      {"204 ends despite a remembered error", {"/undecodable", "/none", "/good"}, "none"},
      {"html ends at once", {"/html", "/good"}, "http decoding"},
      {"undecodable then good", {"/undecodable", "/good"}, "update"},
      {"undecodable then 404", {"/undecodable", "/missing"}, "decoding"},
      {"unreachable then good", {"!", "/good"}, "update"},
      {"unreachable", {"!"}, "http"},
      {"undecodable then unreachable", {"/undecodable", "!"}, "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    // "!" in a case's list stands for the unreachable URL; every other entry is a path on the
    // server.
    for (const auto& e : c.endpoints) urls.push_back(e == "!" ? unreachable : server.url(e));
    // Hit counts add up across cases, so the count before this check tells whether this check
    // asked /good.
    std::size_t good_before = server.hits("/good");
    // A fresh capture per case, so log assertions see only this check's records.
    LogCapture log;
    auto r = check(urls);
    std::string want = c.result;
    if (want == "update") {
      ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().text());
      EXPECT_EQ((*r)->download_url.href(), "https://d.example/good.tgz");
    } else if (want == "none") {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(*r);
      EXPECT_TRUE(log.has(Level::Debug, "update endpoint returned 204 No Content"));
      // /good comes after the 204 in both "none" cases and must not have been asked.
      EXPECT_EQ(server.hits("/good"), good_before);
    } else {
      ASSERT_FALSE(r);
      if (want == "no release") {
        EXPECT_EQ(r.error().text(), no_release);
        // A status failure is logged at error level even though the returned text is the
        // no-release one.
        EXPECT_TRUE(
            log.has(Level::Error, "update endpoint did not respond with a successful status code"));
      } else if (want == "decoding") {
        EXPECT_EQ(r.error().kind, Kind::ManifestDecoding);
        EXPECT_EQ(r.error().text(), "the `url` field was not set on the updater response");
      } else if (want == "http") {
        EXPECT_EQ(r.error().kind, Kind::Http);
        // The send error names the endpoint's host, and the same text is logged with the "failed
        // to check for updates: " prefix.
        EXPECT_NE(r.error().text().find("localhost:1"), std::string::npos) << r.error().text();
        EXPECT_TRUE(log.has(Level::Error, "failed to check for updates: " + r.error().text()));
      } else {
        EXPECT_EQ(r.error().kind, Kind::Http);
        EXPECT_NE(r.error().text().find("error decoding response body"), std::string::npos);
        // The HTML case: a body that does not decode ends the check, so /good after it is never
        // asked.
        EXPECT_EQ(server.hits("/good"), good_before);
      }
    }
  }
}

// Platform lookup: a manifest with only "linux-<arch>" uses it; a `platforms` object wins over a
// top-level url; when no searched key is present the check fails, naming both fallback keys in
// search order, "-app" first.
TEST_F(CheckTest, PlatformKeys) {
  auto with = [](json platforms) {
    return json{{"version", "0.2.0"}, {"platforms", platforms}}.dump();
  };
  serve("/plain", 200,
        with({{"linux-x86_64", {{"url", "https://d.example/p.tgz"}, {"signature", "P"}}}}));
  serve("/other", 200,
        with({{"linux-aarch64", {{"url", "https://d.example/o.tgz"}, {"signature", "O"}}},
              {"Linux-x86_64", {{"url", "https://d.example/c.tgz"}, {"signature", "C"}}}}));
  serve("/top", 200,
        json{{"version", "0.2.0"},
             {"url", "https://d.example/top.tgz"},
             {"signature", "T"},
             {"platforms",
              {{"linux-x86_64", {{"url", "https://d.example/p.tgz"}, {"signature", "P"}}}}}}
            .dump());
  server.start();

  auto plain = check({server.url("/plain")});
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->download_url.href(), "https://d.example/p.tgz");

  auto top = check({server.url("/top")});
  ASSERT_TRUE(top && *top);
  EXPECT_EQ((*top)->download_url.href(), "https://d.example/p.tgz");

  LogCapture log;
  auto other = check({server.url("/other")});
  ASSERT_FALSE(other);
  // host_arch supplies the architecture part of the keys, so the expected texts hold on any host.
  std::string arch(host_arch());
  EXPECT_EQ(other.error().text(), "None of the fallback platforms `[\"linux-" + arch +
                                      "-app\", \"linux-" + arch +
                                      "\"]` were found in the response `platforms` object");
  // The search is logged at debug level, starting with the "-app" key.
  EXPECT_TRUE(log.has(Level::Debug,
                      "Searching for updater target 'linux-" + arch + "-app' in release data"));
}

// Setting platform_key on the Updater replaces the fallback list: the manifest's "custom" entry is
// used, and a missing key fails with an error naming that key alone. It can be changed between
// checks on the same Updater.
TEST_F(CheckTest, ConfiguredPlatformKey) {
  serve("/m", 200,
        json{{"version", "0.2.0"},
             {"platforms", {{"custom", {{"url", "https://d.example/c.tgz"}, {"signature", "C"}}}}}}
            .dump());
  server.start();
  // The config is dereferenced without a check; only the Updater's creation is asserted.
  auto config = UpdaterConfig::from_json({{"endpoints", {server.url("/m")}}, {"pubkey", "K"}});
  auto u = Updater::create(*config, *kavuno::base::parse_version("0.1.2"),
                           std::filesystem::path("/opt/k/k"));
  ASSERT_TRUE(u);
  u->platform_key = "custom";
  auto found = u->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->download_url.href(), "https://d.example/c.tgz");
  u->platform_key = "absent";
  auto missing = u->check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "the platform `absent` was not found in the response `platforms` object");
}

// The endpoint's {{target}}, {{current_version}} and {{arch}} placeholders are filled in path and
// query, each occurrence of a repeated one; the catch-all route answers 204, so the check ends
// with no update and only the request matters.
TEST_F(CheckTest, UrlTemplatesReachTheServer) {
  server.routes().Get(R"(/(.*))",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();
  auto r = check(
      {server.url("/{{target}}/{{current_version}}/m.json?arch={{arch}}&v={{current_version}}")},
      json::object(), "1.0.0+b");
  ASSERT_TRUE(r) << r.error().text();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The server decodes the path and query; the encoded "+" survives as "+".
  EXPECT_EQ(requests[0].path, "/linux/1.0.0+b/m.json");
  EXPECT_EQ(requests[0].get_param_value("arch"), host_arch());
  EXPECT_EQ(requests[0].get_param_value("v"), "1.0.0+b");
}

// Extra headers on the Updater are sent with the check; a lower-case "accept" replaces the default
// Accept rather than adding a second header.
TEST_F(CheckTest, ExtraAcceptHeaderReplacesTheDefault) {
  serve("/m", 204, "");
  server.start();
  auto config = UpdaterConfig::from_json({{"endpoints", {server.url("/m")}}, {"pubkey", "K"}});
  auto u = Updater::create(*config, *kavuno::base::parse_version("0.1.2"),
                           std::filesystem::path("/opt/k/k"));
  u->headers = {{"accept", "application/vnd.kavuno+json"}, {"X-Channel", "beta"}};
  // The 204 answer makes the check succeed with no update, so only the request is examined.
  ASSERT_TRUE(u->check());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.get_header_value_count("Accept"), 1u);
  EXPECT_EQ(req.get_header_value("Accept"), "application/vnd.kavuno+json");
  EXPECT_EQ(req.get_header_value("X-Channel"), "beta");
}

// /r/n redirects to /r/n-1 and /r/0 serves the manifest, so /r/10 needs exactly ten redirects and
// succeeds, while /r/11 needs eleven and fails with an Http error that mentions redirects.
TEST_F(CheckTest, RedirectsUpToTen) {
  server.routes().Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(manifest("0.2.0"), "application/json");
    } else {
      res.set_redirect(server.url("/r/" + std::to_string(n - 1)));
    }
  });
  server.start();
  auto ten = check({server.url("/r/10")});
  ASSERT_TRUE(ten && *ten) << (ten ? "no update" : ten.error().text());
  auto eleven = check({server.url("/r/11")});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, Kind::Http);
  EXPECT_NE(eleven.error().text().find("redirects"), std::string::npos) << eleven.error().text();
}

// `plain` has no certificate and serves http. An https endpoint that redirects there fails before
// `plain` is ever asked; dangerousInsecureTransportProtocol lets the same redirect through.
TEST_F(CheckTest, NoRedirectDownToPlainHttp) {
  Server plain;
  plain.routes().Get("/m", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest("0.2.0"), "application/json");
  });
  plain.start();
  server.routes().Get("/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/m"));
  });
  server.start();
  auto refused = check({server.url("/m")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Http);
  EXPECT_EQ(plain.hits("/m"), 0u);
  auto allowed = check({server.url("/m")}, {{"dangerousInsecureTransportProtocol", true}});
  ASSERT_TRUE(allowed && *allowed);
}

// Cases: the trusted server by name passes; the server with an untrusted certificate passes only
// with dangerousAcceptInvalidCerts; the trusted server reached by IP address fails the host name
// check unless dangerousAcceptInvalidHostnames is set. Every failure is an Http error.
TEST_F(CheckTest, CertificateAndHostNameChecks) {
  Certificate untrusted;
  Server stranger(&untrusted);
  stranger.routes().Get("/m", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest("0.2.0"), "application/json");
  });
  stranger.start();
  serve("/m", 200, manifest("0.2.0"));
  server.start();
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(server.port()) + "/m";

  struct Case {
    std::string url;
    json flags;
    bool ok;
  };
  const Case cases[] = {
      {server.url("/m"), json::object(), true},
      {stranger.url("/m"), json::object(), false},
      {stranger.url("/m"), {{"dangerousAcceptInvalidCerts", true}}, true},
      {by_ip, json::object(), false},
      {by_ip, {{"dangerousAcceptInvalidHostnames", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.flags.dump());
    auto r = check({c.url}, c.flags);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Http);
    }
  }
}

// The manifest arrives in 7-byte chunks, one every 150 ms, so reading it takes over a second; the
// check must wait for the whole body.
TEST_F(CheckTest, SlowBodyIsAwaited) {
  server.routes().Get("/m", [](const httplib::Request&, httplib::Response& res) {
    // Shared so that the copied content provider keeps the body alive after the handler returns.
    auto body = std::make_shared<std::string>(manifest("0.2.0"));
    res.set_chunked_content_provider(
        "application/json", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          sink.write(body->data() + offset, std::min<size_t>(7, body->size() - offset));
          return true;
        });
  });
  server.start();
  auto r = check({server.url("/m")});
  ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().text());
}

// Proxies come from the environment, upper- and lower-case names alike.
TEST(CheckProxy, EnvironmentProxies) {
  Server proxy;
  proxy.routes().Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest("0.2.0"), "application/json");
  });
  proxy.start();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto config = UpdaterConfig::from_json({{"endpoints", {"http://update.invalid/m.json"}},
                                          {"pubkey", "K"},
                                          {"dangerousInsecureTransportProtocol", true}});
  ASSERT_TRUE(config);
  auto u = Updater::create(*config, *kavuno::base::parse_version("0.1.2"),
                           std::filesystem::path("/opt/k/k"));
  ASSERT_TRUE(u);

  // The same Updater is reused and each variable is removed right after its check, so each answer
  // proves that variable alone routed the request; three checks give the proxy three requests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    setenv(name, proxy_url.c_str(), 1);
    auto r = u->check();
    unsetenv(name);
    ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().text());
  }
  EXPECT_EQ(proxy.requests().size(), 3u);

  setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  // NO_PROXY names the endpoint's host, so the request goes direct, fails to resolve, and the
  // proxy's count stays at three.
  setenv("NO_PROXY", "update.invalid", 1);
  auto bypassed = u->check();
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  ASSERT_FALSE(bypassed);
  EXPECT_EQ(bypassed.error().kind, Kind::Http);
  EXPECT_EQ(proxy.requests().size(), 3u);
}

// Behind an HTTPS proxy the proxy's answer to CONNECT is not the endpoint's: a TLS failure inside
// the tunnel and a refused tunnel are both failures to send, and the next endpoint is asked.
TEST_F(CheckTest, TunnellingProxyFailuresAreSendErrors) {
  // `stranger` presents an untrusted certificate, and the proxy refuses CONNECT to `refused`;
  // `server` is the trusted endpoint for the "then good" cases.
  Certificate untrusted;
  Server stranger(&untrusted);
  Server refused(cert_);
  for (Server* s : {&stranger, &refused, &server}) {
    s->routes().Get("/m", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest("0.2.0"), "application/json");
    });
    s->start();
  }
  ConnectProxy proxy;
  const std::string refused_target = "localhost:" + std::to_string(refused.port());
  proxy.refuse(refused_target);
  ProxyEnvironment env("HTTPS_PROXY", proxy.url());

  struct Case {
    const char* name;
    Server* failing;
    bool then_good;
  };
  const Case cases[] = {
      {"untrusted certificate", &stranger, false},
      {"untrusted certificate then good", &stranger, true},
      {"tunnel refused", &refused, false},
      {"tunnel refused then good", &refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failing = c.failing->url("/m");
    std::vector<std::string> endpoints{failing};
    if (c.then_good) endpoints.push_back(server.url("/m"));
    LogCapture log;
    auto r = check(endpoints);
    auto errors = log.messages(Level::Error);
    // Exactly one error record per case: in the "then good" cases the first endpoint's failure is
    // still logged, though the check succeeds.
    EXPECT_EQ(errors.size(), 1u);
    const std::string record = errors.empty() ? "" : errors[0];
    const std::string sent =
        "failed to check for updates: error sending request for url (" + failing + "): ";
    EXPECT_TRUE(record.starts_with(sent)) << record;
    if (c.then_good) {
      EXPECT_TRUE(r && *r) << (r ? "no update" : r.error().text());
    } else if (r) {
      ADD_FAILURE() << "the check succeeded";
    } else {
      EXPECT_EQ(r.error().kind, Kind::Http);
      EXPECT_EQ("failed to check for updates: " + r.error().text(), record);
    }
  }
  // No request reaches either failing server, one through a TLS failure, one through a refused
  // tunnel; `server` is hit once by each of the two "then good" cases. The proxy still records the
  // refused target, once per refused case.
  EXPECT_EQ(refused.hits("/m"), 0u);
  EXPECT_EQ(stranger.hits("/m"), 0u);
  EXPECT_EQ(server.hits("/m"), 2u);
  auto targets = proxy.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), refused_target), 2);
}

// A manifest has no business being this large; the check stops reading and asks no further.
TEST_F(CheckTest, OversizedManifestEndsTheCheck) {
  serve("/huge", 200, std::string(16 * 1024 * 1024 + 1, ' ') + manifest("0.2.0"));
  serve("/good", 200, manifest("0.2.0"));
  server.start();
  auto r = check({server.url("/huge"), server.url("/good")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Http);
  EXPECT_NE(r.error().text().find("error decoding response body"), std::string::npos);
  EXPECT_EQ(server.hits("/good"), 0u);
}

// A manifest that decodes but carries deeply nested or countless extras: refused while parsing,
// with or without a log sink, before any large tree exists to serialise or tear down.
TEST_F(CheckTest, DeepOrHugeManifestIsADecodingError) {
  // Appends `"extra":` and the given JSON as a last key of an otherwise valid manifest.
  auto with_extra = [](const std::string& extra) {
    std::string m = manifest("0.2.0");
    m.pop_back();  // the closing brace
    return m + R"(,"extra":)" + extra + "}";
  };
  // `arrays` nested empty arrays; with the object around them, nested(n) reaches n + 1 levels.
  auto nested = [&](std::size_t arrays) {
    return with_extra(std::string(arrays, '[') + std::string(arrays, ']'));
  };
  // A list of `zeros` zeros, which with the five values around it makes zeros + 5 values.
  auto wide = [&](std::size_t zeros) {
    std::string list = "[0";
    for (std::size_t i = 1; i < zeros; ++i) list += ",0";
    return with_extra(list + "]");
  };
  // The object around the extras is one level; it, its three strings and the list are five
  // values.
  const std::string too_deep =
      "error decoding response body: the JSON nests deeper than 128 levels";
  const std::string too_many =
      "error decoding response body: the JSON holds more than 100000 values";
  struct Case {
    std::string path;
    std::string body;
    std::string error;  // empty: the update is found
  };
  // The error texts show 128 levels and 100000 values as the limits. nested(kMaxJsonDepth - 1)
  // reaches exactly the level limit and passes, one more array fails; wide(kMaxJsonValues - 5)
  // holds exactly the value limit and passes, one more zero fails.
  const Case cases[] = {
      {"/deepest", nested(kMaxJsonDepth - 1), ""},    {"/deeper", nested(kMaxJsonDepth), too_deep},
      {"/deep", nested(100'000), too_deep},           {"/widest", wide(kMaxJsonValues - 5), ""},
      {"/wider", wide(kMaxJsonValues - 4), too_many},
  };
  for (const auto& c : cases) serve(c.path, 200, c.body);
  server.start();
  // Every case runs first with no log capture and then with one, and must give the same outcome
  // both times.
  for (bool sink : {false, true}) {
    std::optional<LogCapture> log;
    if (sink) log.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (sink ? " with a sink" : " without a sink"));
      auto r = check({server.url(c.path)});
      if (c.error.empty()) {
        ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().text());
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::Http);
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

}  // namespace
