// The asset scheme's path rules, fallback chain, Brotli decoding and answers.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace kavuno::shell {
namespace {

// The buffer is sized by the encoder's worst-case bound plus some slack, then shrunk to the size
// the encoder reports.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetPath, RequestUrlsGiveTheirPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"kavuno://localhost", "index.html"},
      {"kavuno://localhost/", "index.html"},
      {"kavuno://localhost/index.html", "index.html"},
      {"kavuno://localhost/index.html?x=1#frag", "index.html"},
      {"kavuno://localhost/?q", "index.html"},
      {"kavuno://localhost/#https://a.example/x?y", "index.html"},
      {"kavuno://localhost/a/b/", "a/b"},
      {"kavuno://localhost//a", "/a"},   // only one leading "/" is dropped
      {"kavuno://localhost/a//", "a/"},  // only one trailing "/" is dropped
      {"kavuno://localhost/%ED%95%9C.html", "한.html"},
      {"kavuno://localhost/bad%FF", "bad\xEF\xBF\xBD"},  // invalid UTF-8 replaced
      {"kavuno://localhost/%2e%2E/x", "../x"},           // decoded, then only looked up as a key
      {"https://app.kavuno.example/x", "index.html"},    // not under the asset origin
      {"kavuno://localhostx/y", "x/y"},
  };
  // In each case the path is decoded and stripped of query and fragment; an empty path becomes
  // "index.html".
  for (auto [url, path] : cases) EXPECT_EQ(asset_request_path(url), path) << url;
}

// The order is: the exact key with a leading "/", then the same key with ".html", then
// "index.html" inside it as a folder, and finally the root page.
TEST(AssetPath, FallbackChainInOrder) {
  EXPECT_EQ(
      asset_fallback_keys("docs/a"),
      (std::vector<std::string>{"/docs/a", "/docs/a.html", "/docs/a/index.html", "/index.html"}));
}

class Serving : public ::testing::Test {
 protected:
  const std::string page = "<!DOCTYPE html><html lang=\"ko\"><title>로미네</title></html>";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  std::vector<std::uint8_t> page_z = brotli(page);
  std::vector<std::uint8_t> svg_z = brotli(svg);
  std::vector<std::uint8_t> garbage{0xFF, 0x00, 0x13, 0x37};
};

// With only "/index.html" in the table, every URL falls back to it. The one header sent is
// Access-Control-Allow-Origin for the asset origin.
TEST_F(Serving, EveryPathYieldsTheOnlyPageWithItsHeaders) {
  AssetTable table({{"/index.html", page_z}});
  for (const char* url : {"kavuno://localhost/", "kavuno://localhost/index.html",
                          "kavuno://localhost/dashboard?x#y", "kavuno://localhost/a/b.png"}) {
    AssetResponse r = serve_asset(table, url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, page) << url;
    EXPECT_EQ(r.content_type, "text/html") << url;
    EXPECT_EQ(r.headers,
              (decltype(r.headers){{"Access-Control-Allow-Origin", "kavuno://localhost"}}));
  }
}

// The ".SVG" extension is matched without regard to case when picking the type. "docs" has no
// exact key and no ".html" key, so it resolves to "/docs/index.html".
TEST_F(Serving, FallbackPrefersTheExactKeyAndTypesSvgByPath) {
  AssetTable table({{"/index.html", page_z}, {"/logo.SVG", svg_z}, {"/docs/index.html", page_z}});
  AssetResponse logo = serve_asset(table, "kavuno://localhost/logo.SVG");
  EXPECT_EQ(logo.body, svg);
  EXPECT_EQ(logo.content_type, "image/svg+xml");
  EXPECT_EQ(serve_asset(table, "kavuno://localhost/docs").body, page);
}

// A missing key and a stored stream that fails to decode give the same 500 answer. Its body names
// the request path without the leading "/", and the CORS header is still sent.
TEST_F(Serving, MissingOrUndecodableAssetsAnswer500) {
  AssetResponse none = serve_asset(AssetTable{}, "kavuno://localhost/x/y.js");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.content_type, "text/plain");
  EXPECT_EQ(none.body, "asset not found: x/y.js");
  EXPECT_EQ(none.headers.at(0).second, "kavuno://localhost");

  AssetResponse broken = serve_asset(AssetTable({{"/index.html", garbage}}), "kavuno://localhost/");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "asset not found: index.html");
}

// Decoding 200000 bytes needs many output steps. Cutting the stream in half must give nullopt, not
// a partial text.
TEST(Brotli, DecodesWholeStreamsOnly) {
  std::string big(200000, 'k');
  auto z = brotli(big);
  EXPECT_EQ(brotli_decode(z), big);
  z.resize(z.size() / 2);
  EXPECT_EQ(brotli_decode(z), std::nullopt);
}

}  // namespace
}  // namespace kavuno::shell
