/*
 * Tests of Update::download and detail::download. The fixture builds an Update as a check would,
 * pointing at a route on a local HTTPS server, and a random archive signed with a test keypair
 * whose public key the Update carries. download takes a progress callback, called with each
 * chunk's byte count and the total when one was announced, and a finish callback; it returns the
 * archive's bytes or an UpdateError. The tests fix the order: progress calls, then finish once,
 * then the signature check, while status and send failures end the download before finish.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "plugins/updater/internal.hpp"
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

class DownloadTest : public TrustedTlsSuite {
 protected:
  // 300 KiB plus 17 bytes of random data, so the archive is no whole number of the 4096-byte
  // chunks the chunked routes send.
  void SetUp() override {
    archive.resize(300 * 1024 + 17);
    randombytes_buf(archive.data(), archive.size());
  }

  // An available update as the check builds it, pointing at `url`.
  Update update_for(const std::string& url, const std::string& signature, bool insecure = false) {
    Update u;
    u.version = "0.2.0";
    u.current_version = "0.1.2";
    u.download_url = *kavuno::base::parse_url(url);
    u.signature = signature;
    u.config.pubkey = key.pubkey();
    u.config.dangerous_insecure_transport_protocol = insecure;
    return u;
  }

  Server tls{cert_};
  Keypair key;
  std::string archive;
};

// The progress counts add up to the archive's length, the total is the announced length, and
// finish comes once after every progress call: the check inside the progress callback fails if
// finish has already run.
TEST_F(DownloadTest, ReceivesVerifiesAndReportsProgress) {
  tls.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  tls.start();
  // The signature's text names the version 0.2.0, the same as the Update's, so it is accepted; the
  // other tests sign with "t", which names no version and is accepted too.
  auto u = update_for(tls.url("/a.tgz"), key.signature(archive, "file:a.tgz\tversion:0.2.0"));
  std::size_t received = 0;
  int finished = 0;
  std::optional<std::uint64_t> total;
  auto r = u.download(
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        EXPECT_EQ(finished, 0);
        received += n;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), archive);
  EXPECT_EQ(received, archive.size());
  EXPECT_EQ(total, archive.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(tls.requests().at(0).get_header_value("Accept"), "application/octet-stream");
  EXPECT_EQ(tls.requests().at(0).get_header_value("User-Agent"), user_agent());
}

// A chunked body announces no length, so no progress call may carry a total.
TEST_F(DownloadTest, ChunkedBodyHasNoTotal) {
  tls.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/gzip", [&](size_t offset, httplib::DataSink& sink) {
          if (offset >= archive.size()) {
            sink.done();
            return true;
          }
          sink.write(archive.data() + offset, std::min<size_t>(4096, archive.size() - offset));
          return true;
        });
  });
  tls.start();
  auto u = update_for(tls.url("/a.tgz"), key.signature(archive, "t"));
  bool any_total = false;
  auto r = u.download([&](std::size_t, std::optional<std::uint64_t> t) { any_total |= !!t; }, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), archive.size());
  EXPECT_FALSE(any_total);
}

// A failing status ends the download before finish, with the status code and its reason phrase in
// the text, and "<unknown status code>" for a code such as 599 that has none.
TEST_F(DownloadTest, StatusErrors) {
  tls.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("no", "text/plain");
  });
  tls.start();
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {404, "`Download request failed with status: 404 Not Found`"},
      {500, "`Download request failed with status: 500 Internal Server Error`"},
      {599, "`Download request failed with status: 599 <unknown status code>`"},
  };
  for (const auto& c : cases) {
    // The route never sends an archive, so the signature is only there to build the Update.
    auto u = update_for(tls.url("/status/" + std::to_string(c.status)), key.signature("", "t"));
    int finished = 0;
    auto r = u.download({}, [&] { ++finished; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::DownloadStatus);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(finished, 0);
  }
}

TEST_F(DownloadTest, BadSignatureFailsAfterFinish) {
  tls.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  tls.start();
  Keypair other;
  auto u = update_for(tls.url("/a.tgz"), other.signature(archive, "t"));
  int finished = 0;
  auto r = u.download({}, [&] { ++finished; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kKeyMismatch);
  EXPECT_EQ(finished, 1);

  auto versioned = update_for(tls.url("/a.tgz"), key.signature(archive, "version:0.1.9"));
  auto differs = versioned.download({}, {});
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().kind, Kind::SignedVersionDiffers);
}

// A plain http download URL without the insecure flag logs a warning and still downloads; with the
// flag set the warning is not logged.
TEST_F(DownloadTest, PlainHttpWarnsAndGoesOn) {
  Server plain;
  plain.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  plain.start();
  const std::string url = plain.url("/a.tgz");
  const std::string warning =
      "the update download URL " + url + " does not use the `https` protocol";
  {
    LogCapture log;
    auto r = update_for(url, key.signature(archive, "t")).download({}, {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(log.has(Level::Warn, warning));
  }
  {
    LogCapture log;
    auto r = update_for(url, key.signature(archive, "t"), true).download({}, {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(log.has(Level::Warn, warning));
  }
}

// Three transfers that never yield an archive: a body shorter than its announced length, a refused
// connection, and a file URL, which fails even with insecure transport allowed. All three are Http
// errors.
TEST_F(DownloadTest, BrokenTransfers) {
  // Announces more than it sends, then closes the connection.
  Server plain;
  plain.routes().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/gzip",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // Only the first call writes; at a later offset the provider fails,
                               // which closes the connection after 10 of the 1000 announced bytes.
                               if (offset > 0) return false;
                               sink.write("0123456789", 10);
                               return true;
                             });
  });
  plain.start();
  auto short_body = update_for(plain.url("/short"), key.signature("", "t"), true).download({}, {});
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind, Kind::Http);

  auto refused = update_for("https://localhost:1/a.tgz", key.signature("", "t")).download({}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Http);

  // Only http and https are fetched.
  auto file = update_for("file:///etc/hostname", key.signature("", "t"), true).download({}, {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Kind::Http);
}

TEST_F(DownloadTest, RefusesAnArchiveOverTheLimit) {
  Server plain;
  // Announces more than the program's limit, then would send forever.
  plain.routes().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    // The announced length is one byte over the limit: 1073741825 against 1073741824.
    res.set_content_provider(
        detail::kMaxDownloadBytes + 1, "application/gzip",
        [&](size_t, size_t, httplib::DataSink& sink) { return sink.write(archive.data(), 4096); });
  });
  plain.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/gzip", [&](size_t, httplib::DataSink& sink) {
      return sink.write(archive.data(), 4096);
    });
  });
  plain.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  plain.start();
  auto u = [&](const char* path) {
    return update_for(plain.url(path), key.signature(archive, "t"), true);
  };

  std::size_t received = 0;
  auto count = [&](std::size_t n, std::optional<std::uint64_t>) { received += n; };
  auto announced = u("/announced").download(count, {});
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().kind, Kind::Http);
  EXPECT_EQ(announced.error().text(),
            "the update archive is 1073741825 bytes long, more than the limit of 1073741824");
  // Refused on the announced length alone: no progress call is made.
  EXPECT_EQ(received, 0u);

  // The limit is a parameter so a test need not send a gibibyte; the program passes 1 GiB.
  const std::uint64_t limit = 100'000;
  // The endless route announces no length, so only the bytes received can reach the 100000-byte
  // limit; progress never reports more than the limit.
  auto endless = detail::download(u("/endless"), count, {}, limit);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, Kind::Http);
  EXPECT_EQ(endless.error().text(), "the update archive is longer than the limit of 100000 bytes");
  EXPECT_LE(received, limit);

  // An announced length one byte over the limit is refused and an equal one is accepted, so the
  // limit includes its own value.
  auto announced_small = detail::download(u("/a.tgz"), {}, {}, archive.size() - 1);
  ASSERT_FALSE(announced_small);
  EXPECT_NE(announced_small.error().text().find("more than the limit of"), std::string::npos);
  auto exact = detail::download(u("/a.tgz"), {}, {}, archive.size());
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), archive.size());
}

// An exception from a callback stops the transfer and comes back as an error, never through
// libcurl's C frames.
TEST_F(DownloadTest, ACallbackExceptionBecomesAnError) {
  tls.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  tls.start();
  auto u = update_for(tls.url("/a.tgz"), key.signature(archive, "t"));
  auto thrown = u.download(
      [](std::size_t, std::optional<std::uint64_t>) { throw std::runtime_error("boom"); }, {});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, Kind::Http);
  EXPECT_EQ(thrown.error().text(), "error reading the response body: boom");
  auto no_memory =
      u.download([](std::size_t, std::optional<std::uint64_t>) { throw std::bad_alloc(); }, {});
  ASSERT_FALSE(no_memory);
  EXPECT_EQ(no_memory.error().text(), "error reading the response body: std::bad_alloc");
}

// /old redirects to the archive on the same server, and the archive arrives whole.
TEST_F(DownloadTest, FollowsRedirects) {
  tls.routes().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls.url("/a.tgz"));
  });
  tls.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  tls.start();
  auto r = update_for(tls.url("/old"), key.signature(archive, "t")).download({}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), archive.size());
}

// Through an HTTPS proxy: a TLS failure inside the tunnel and a refused tunnel are failures to
// send, never a body error or the proxy's status taken for the download's.
TEST_F(DownloadTest, TunnellingProxyFailuresAreSendErrors) {
  Certificate untrusted;
  Server stranger(&untrusted);
  Server refused(cert_);
  for (Server* s : {&stranger, &refused, &tls}) {
    s->routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });
    s->start();
  }
  ConnectProxy proxy;
  proxy.refuse("localhost:" + std::to_string(refused.port()));
  ProxyEnvironment env("https_proxy", proxy.url());

  for (Server* failing : {&stranger, &refused}) {
    const std::string url = failing->url("/a.tgz");
    SCOPED_TRACE(url);
    int finished = 0;
    auto r = update_for(url, key.signature(archive, "t")).download({}, [&] { ++finished; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Http);
    EXPECT_TRUE(r.error().text().starts_with("error sending request for url (" + url + "): "))
        << r.error().text();
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(failing->hits("/a.tgz"), 0u);
  }
  // The same proxy tunnels to a trusted server.
  auto r = update_for(tls.url("/a.tgz"), key.signature(archive, "t")).download({}, {});
  ASSERT_TRUE(r) << r.error().text();
  // The proxy saw three CONNECT targets: the two failing servers and the trusted one.
  EXPECT_EQ(proxy.targets().size(), 3u);
}

// An https download is not turned into plain http by a redirect; with insecure transport allowed,
// or from an http URL, redirects to http are followed.
TEST_F(DownloadTest, NoRedirectDownToPlainHttp) {
  Server plain;
  plain.routes().Get("/a.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  plain.routes().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/a.tgz"));
  });
  plain.start();
  tls.routes().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/a.tgz"));
  });
  tls.start();
  const std::string url = tls.url("/old");
  auto refused = update_for(url, key.signature(archive, "t")).download({}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Http);
  EXPECT_TRUE(refused.error().text().starts_with("error sending request for url (" + url + "): "))
      << refused.error().text();
  EXPECT_EQ(plain.hits("/a.tgz"), 0u);

  for (auto [from, insecure] : {std::pair{url, true}, std::pair{plain.url("/old"), false}}) {
    SCOPED_TRACE(from);
    auto followed = update_for(from, key.signature(archive, "t"), insecure).download({}, {});
    ASSERT_TRUE(followed) << followed.error().text();
  }
  EXPECT_EQ(plain.hits("/a.tgz"), 2u);
}

}  // namespace
