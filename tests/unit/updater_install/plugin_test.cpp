// The update service as a shell plug-in: its set-up reads the "updater" settings and refuses
// insecure endpoints; get updater builds from what set-up kept.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/updater/plugin.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = kavuno::shell;
namespace updater = kavuno::plugins::updater;

// A backend without a toolkit: building the application is all these tests need.
class NoWindows final : public shell::Backend {
 public:
  // Each hook succeeds and does nothing, except create_window, which fails with a CreateWindow
  // error instead of making a window; building the app is all these tests ask of the backend.
  std::expected<void, shell::ShellError> init(const shell::AppHandle&) override { return {}; }
  std::expected<void, shell::ShellError> install_menu(const shell::AppHandle&,
                                                      const shell::Menu&) override {
    return {};
  }
  std::expected<std::shared_ptr<shell::WindowImpl>, shell::ShellError> create_window(
      const shell::AppHandle&, shell::WindowBuilder, shell::WebviewBuilder,
      std::vector<shell::InitScript>) override {
    return std::unexpected(shell::make_error(shell::ShellError::Kind::CreateWindow, {"none"}));
  }
  void wake() override {}
  void run_loop(const shell::AppHandle&) override {}
  void quit() override {}
};

// Builds an app at package version 0.1.2 with the updater as its only plug-in. With no settings,
// the "updater" key is left out of the plug-in config entirely rather than set to null. A set-up
// refusal comes back as the unexpected value.
std::expected<shell::App, shell::ShellError> build(std::optional<nlohmann::json> settings) {
  shell::Context context;
  // This is the version the updater later reports as current; the get_updater test expects "0.1.2"
  // back.
  context.package_info.version = *kavuno::base::parse_version("0.1.2");
  if (settings) context.config.plugins["updater"] = *settings;
  shell::Builder builder;
  builder.plugin(updater::create_plugin());
  return builder.build(std::move(context), std::make_unique<NoWindows>());
}

TEST(UpdaterPlugin, SetUpRefusesAnEndpointThatIsNotHttps) {
  // The only fault in these settings is the plain http scheme, so the refusal has to come from the
  // endpoint check.
  auto app = build(nlohmann::json{{"endpoints", {"http://download.kavuno.example/stable.json"}},
                                  {"pubkey", "x"}});
  ASSERT_FALSE(app.has_value());
  // A set-up failure surfaces as PluginInitialization, with two fields: the plug-in's name, then
  // the message.
  EXPECT_EQ(app.error().kind, shell::ShellError::Kind::PluginInitialization);
  EXPECT_EQ(
      app.error().fields,
      (std::vector<std::string>{
          "updater", "The configured updater endpoint must use a secure protocol like `https`."}));
}

TEST(UpdaterPlugin, GetUpdaterUsesTheSettingsTheVersionAndTheExecutable) {
  auto app = build(nlohmann::json{{"endpoints", {"https://download.kavuno.example/stable.json"}},
                                  {"pubkey", "key"},
                                  {"allow-downgrades", true}});
  ASSERT_TRUE(app.has_value()) << app.error().display();
  auto u = updater::get_updater(app->handle());
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(u->config().pubkey, "key");
  EXPECT_TRUE(u->config().allow_downgrades);
  EXPECT_EQ(u->current_version().to_string(), "0.1.2");
  // The install target is the folder holding the running test binary, found through
  // /proc/self/exe, so this test needs a Linux procfs.
  EXPECT_EQ(u->install_target(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(UpdaterPlugin, GetUpdaterFailsWithoutEndpoints) {
  // An empty endpoint list passes plug-in set-up. Only get_updater refuses it, so the two checks
  // run at different times.
  auto app = build(nlohmann::json{{"endpoints", nlohmann::json::array()}, {"pubkey", "key"}});
  ASSERT_TRUE(app.has_value()) << app.error().display();
  auto u = updater::get_updater(app->handle());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().text(), "Updater does not have any endpoints set.");
}

}  // namespace
