// The application context built from the compiled-in settings.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/context.hpp"
#include "lib/settings.hpp"
#include "support/files.hpp"

namespace {

using kavuno::shell::Context;
using kavuno_desktop_lib::build_context;

// This test links its own settings (CMakeLists.txt): a non-default origin with a port.
constexpr std::string_view kOrigin = "https://web.kavuno.test:8443";

// Built once on first use and then shared by every test that reads it.
const Context& context() {
  static const Context c = build_context(kavuno_desktop_lib::asset_table());
  return c;
}

// Decompresses into a 1 MiB buffer; size goes in as the capacity and comes back as the decoded
// length, so the string is shrunk to fit. If the output does not fit, the decoder does not report
// success and the EXPECT fails.
std::string brotli_decode(std::span<const std::uint8_t> in) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(in.size(), in.data(), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

TEST(Context, SettingsComeFromTheLinkedConfiguration) {
  EXPECT_EQ(kavuno_desktop_lib::WEB_ORIGIN, kOrigin);
  EXPECT_EQ(kavuno_desktop_lib::compiled_inputs().web_origin, kOrigin);
  // Must agree with the Version that package_info parses, which is checked further below.
  EXPECT_EQ(kavuno_desktop_lib::compiled_inputs().version, "0.1.2");
}

TEST(Context, IdentityBuildAndApplicationSettings) {
  const auto& c = context().config;
  EXPECT_FALSE(c.schema);
  EXPECT_EQ(c.product_name, "로미네");
  EXPECT_EQ(c.main_binary_name, "kavuno");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(c.identifier, "com.kavuno.desktop");

  EXPECT_TRUE(c.app.windows.empty());  // no window until the setup handler makes "main"
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.directory_overrides);
  EXPECT_FALSE(c.app.macos_private_api || c.app.global_page_api || c.app.linux_app_id);
  const auto& s = c.app.security;
  EXPECT_FALSE(s.csp || s.dev_csp);
  EXPECT_FALSE(s.freeze_prototype || s.disable_asset_csp_rewriting || s.asset_protocol_enabled);
  EXPECT_TRUE(s.asset_protocol_scope.empty() && s.capabilities.empty() && s.asset_headers.empty());
  EXPECT_EQ(s.ipc, kavuno::shell::IpcIsolation::Plain);

  EXPECT_EQ(c.build.frontend_dist, "../offline");
  EXPECT_FALSE(c.build.dev_url || c.build.runner || c.build.dev_command || c.build.build_command ||
               c.build.bundle_command || c.build.features);
  EXPECT_TRUE(c.build.watched_folders.empty());
  EXPECT_EQ(c.build.dev_tools, 0);
  EXPECT_EQ(c.build.compress_assets, 1);

  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_FALSE(c.bundle.updater_artifacts);
  EXPECT_FALSE(c.bundle.publisher || c.bundle.copyright || c.bundle.license);
  // No application icon is configured, although a default window icon is decoded from the bundle,
  // as the icon tests check.
  EXPECT_FALSE(context().app_icon);
  EXPECT_TRUE(context().plugin_page_scripts.empty());
}

TEST(Context, UpdaterIsTheOnlyPluginAndHasThreeKeys) {
  const auto& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const nlohmann::json* updater = context().config.plugin("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(context().config.plugin("opener"), nullptr);

  std::vector<std::string> keys;
  // nlohmann::json objects iterate in sorted key order, so the expected list is alphabetical.
  for (const auto& [k, v] : updater->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

  const auto& endpoints = updater->at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint, kavuno_desktop_lib::UPDATE_ENDPOINT);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/desktop/stable.json"));
  EXPECT_EQ(endpoint.find_first_of("{}?"), std::string::npos);  // no template, no query

  std::string pubkey = updater->at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey, kavuno_desktop_lib::UPDATER_PUBKEY);

  // The whole windows object must hold exactly this one member.
  EXPECT_EQ(updater->at("windows"), (nlohmann::json{{"installMode", "quiet"}}));
}

TEST(Context, PackageInfo) {
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "로미네");
  // Parsed from the compiled-in text 0.1.2, so the pre-release and build lists are empty.
  EXPECT_EQ(p.version, (kavuno::base::Version{0, 1, 2, {}, {}}));
  EXPECT_EQ(p.authors, "로미네");
  EXPECT_EQ(p.description, "로미네 데스크톱 — 「내 기록」 웹을 감싼 창");
  EXPECT_EQ(p.package_name, "kavuno-desktop");
  // A release naming 0.1.2 is not newer.
  EXPECT_EQ(kavuno::base::compare(p.version, *kavuno::base::parse_version("0.1.2")),
            std::strong_ordering::equal);
}

TEST(Context, DefaultWindowIconIsTheDecodedBundleIcon) {
  const auto& icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes each = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows are stored top to bottom, four bytes per pixel: (x, y) starts at byte (y*32 + x)*4, so
  // (5, 16) is at 2068; byte 3 is alpha.
  auto px = [&](int x, int y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  }
  // Transparent margin, a dark tile, white cells and the dark bottom-right cell.
  EXPECT_EQ(px(2, 16)[3], 0);
  auto rgba = [&](int x, int y) {
    auto p = px(x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Exact colours are checked only at points well inside the tile and the cells; edge pixels are
  // checked by range below.
  EXPECT_EQ(rgba(5, 16), (std::vector<int>{0x29, 0x2B, 0x2A, 255}));
  EXPECT_EQ(rgba(20, 20), (std::vector<int>{0x29, 0x2B, 0x2A, 255}));
  EXPECT_EQ(rgba(11, 11), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(rgba(20, 11), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(rgba(11, 20), (std::vector<int>{255, 255, 255, 255}));
  // Soft edges: the tile's outermost pixels are partly transparent, the marks' are grey.
  for (auto [x, y] : {std::pair{3, 16}, {28, 16}, {16, 3}, {16, 28}}) {
    EXPECT_GT(px(x, y)[3], 0) << x << "," << y;
    EXPECT_LT(px(x, y)[3], 255) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{8, 11}, {14, 11}, {20, 8}, {11, 23}}) {
    // Grey edge pixels: red lies strictly between the tile's 0x29 and white, and the pixel stays
    // fully opaque.
    EXPECT_GT(px(x, y)[0], 0x29) << x << "," << y;
    EXPECT_LT(px(x, y)[0], 255) << x << "," << y;
    EXPECT_EQ(px(x, y)[3], 255) << x << "," << y;
  }

  // Kept in place: a second context refers to the same pixels.
  auto again = build_context({});
  // Even with an empty asset table the icon comes back pointing at the same pixel buffer, so the
  // pixels are shared rather than decoded again.
  EXPECT_EQ(again.default_window_icon.rgba.data(), icon.rgba.data());
}

// Every size in icons/ (the PNGs and the .ico's images), each once and smallest first, each the
// same drawing: a transparent corner and a white cell where the 32-pixel icon has them.
TEST(Context, WindowIconsHoldEverySizeOfTheIcon) {
  std::vector<std::uint32_t> sides;
  for (const auto& image : context().window_icons) {
    SCOPED_TRACE(image.width);
    sides.push_back(image.width);
    ASSERT_EQ(image.height, image.width);
    ASSERT_EQ(image.rgba.size(), std::size_t(image.width) * image.width * 4);
    // Maps a point on the 32-pixel grid to this size by scaling and truncating; for a 16-pixel
    // icon, (11.5, 11.5) becomes pixel (5, 5).
    auto px = [&](double x, double y) {
      auto at =
          (std::size_t(y * image.width / 32) * image.width + std::size_t(x * image.width / 32));
      return image.rgba.subspan(at * 4, 4);
    };
    EXPECT_EQ(px(0, 0)[3], 0);
    // Only the red channel is checked: 255 marks a white cell and 0x29 the dark tile, at every
    // size.
    EXPECT_EQ(px(11.5, 11.5)[0], 255);
    EXPECT_EQ(px(20.5, 20.5)[0], 0x29);
  }
  // Sizes must be unique and ascending, so this also fixes the order of window_icons.
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(Context, AssetTableHoldsTheCompressedOfflinePage) {
  const auto& assets = context().assets;
  // One asset, found only by its exact key: "/" gets no index fallback, and there is no case
  // folding and no tolerance for a missing or trailing slash.
  ASSERT_EQ(assets.entries().size(), 1u);
  EXPECT_EQ(assets.entries()[0].key, "/index.html");
  for (const char* other : {"/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/"}) {
    EXPECT_EQ(assets.find(other), nullptr) << other;
  }
  const auto* page = assets.find("/index.html");
  ASSERT_NE(page, nullptr);
  std::string expected =
      kavuno::testing::read_file(std::string(KAVUNO_SOURCE_DIR) + "/offline/index.html");
  ASSERT_FALSE(expected.empty());
  // Smaller than the source, so it really is compressed, and decoding must return it byte for
  // byte.
  EXPECT_LT(page->brotli.size(), expected.size());
  EXPECT_EQ(brotli_decode(page->brotli), expected);
  EXPECT_TRUE(assets.global_csp_hashes().empty());
  EXPECT_TRUE(assets.page_csp_hashes().empty());
}

TEST(Context, ResolvedGrants) {
  const auto& g = context().authority.grants();
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.command_scopes.empty());
  EXPECT_TRUE(g.global_scopes.empty());
  EXPECT_FALSE(g.has_app_manifest);
  // The authority knows fourteen manifests even though only two commands end up allowed.
  EXPECT_EQ(context().authority.manifests().size(), 14u);

  ASSERT_EQ(g.allowed.size(), 2u);
  // The expected order is alphabetical by command name.
  auto it = g.allowed.begin();
  EXPECT_EQ(it->first, "plugin:window|internal_toggle_maximize");
  EXPECT_EQ((++it)->first, "plugin:window|start_dragging");

  for (const auto& [command, grants] : g.allowed) {
    SCOPED_TRACE(command);
    // Each command has a local grant followed by a remote one; grants[1].remote is dereferenced
    // only after is_local() is asserted false.
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_TRUE(grants[0].is_local());
    ASSERT_FALSE(grants[1].is_local());
    EXPECT_EQ(grants[1].remote->text(), std::string(kOrigin) + "/*");
    for (const auto& grant : grants) {
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].text(), "main");
      EXPECT_TRUE(grant.windows[0].matches("main"));
      // Window labels match case-sensitively and as the whole label, not as a prefix.
      EXPECT_FALSE(grant.windows[0].matches("Main"));
      EXPECT_FALSE(grant.windows[0].matches("main2"));
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_id);
    }
  }
}

TEST(Context, RemoteGrantCoversTheWebOriginOnly) {
  // Takes the remote pattern of the first allowed command; both commands were shown above to carry
  // the same origin text.
  const auto& remote = *context().authority.grants().allowed.begin()->second[1].remote;
  struct Case {
    std::string url;
    bool matches;
  };
  const std::string o(kOrigin);
  const Case cases[] = {
      {o + "/", true},
      {o + "/dashboard", true},
      {o + "/a/b?x=1#frag", true},
      {o + "?q", true},
      {"https://web.kavuno.test/dashboard", false},        // default port
      {"http://web.kavuno.test:8443/dashboard", false},    // other scheme
      {"https://evil.kavuno.test:8443/dashboard", false},  // other host
      {"https://web.kavuno.test.evil:8443/", false},
      {"kavuno://localhost/index.html", false},
  };
  // A bare query with no path still matches, while the default port, another scheme, lookalike
  // hosts and the asset scheme do not.
  for (const auto& c : cases) EXPECT_EQ(remote.matches(c.url), c.matches) << c.url;
}

// A value that does not parse ends context creation on its own thread with one error, whose
// message carries the parser's error; nothing is half-built for the caller.
TEST(Context, ValueThatDoesNotParse) {
  struct Case {
    kavuno_desktop_lib::ContextInputs inputs;
    const char* prefix;
  };
  // 99999 is above the largest port, 65535, and "[::1" lacks its closing bracket, so both fail in
  // the URL pattern parser; "0.1" and "0.1.2-" fail in the version parser.
  const Case cases[] = {
      {{"0.1", kOrigin}, "unexpected error result: VersionError(\""},
      {{"0.1.2-", kOrigin}, "unexpected error result: VersionError(\""},
      {{"0.1.2", "https://[::1"}, "unexpected error result: UrlPatternError(\""},
      {{"0.1.2", "https://web.kavuno.test:99999"}, "unexpected error result: UrlPatternError(\""},
  };
  for (const auto& c : cases) {
    std::string message;
    bool built = false;
    // The thread catches ContextError itself, so only message and built come back; join()
    // completes before either is read.
    std::thread t([&] {
      try {
        build_context(kavuno_desktop_lib::asset_table(), c.inputs);
        built = true;
      } catch (const kavuno_desktop_lib::ContextError& e) {
        message = e.what();
      }
    });
    t.join();
    EXPECT_FALSE(built) << c.inputs.version << " " << c.inputs.web_origin;
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    // The parser's error appears wrapped as Name("..."), so the message must end with the closing
    // quote and parenthesis.
    EXPECT_TRUE(message.ends_with("\")")) << message;
  }
}

TEST(LabelPattern, Globs) {
  using kavuno::shell::LabelPattern;
  struct Case {
    const char* glob;
    const char* label;
    bool matches;
  };
  // Shell-style globs: * matches any run including an empty one, ? one character, [..] a set and
  // [!..] its complement; a*b*c must match aXbYbc, where the b before c is the second b.
  const Case cases[] = {
      {"main", "main", true},    {"main", "Main", false},    {"main", "mai", false},
      {"main-*", "main-", true}, {"main-*", "main-2", true}, {"*", "", true},
      {"m?in", "main", true},    {"[mn]ain", "nain", true},  {"[!m]ain", "main", false},
      {"a*b*c", "aXbYbc", true}, {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.glob);
    ASSERT_TRUE(p) << c.glob;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.glob << " vs " << c.label;
  }
  // An unclosed bracket makes compile return an empty result instead of a pattern.
  EXPECT_FALSE(LabelPattern::compile("[main"));
}

}  // namespace
