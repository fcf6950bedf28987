/*
 * Implements the updater plug-in: setup decodes the context's "updater" settings once and stores
 * them as managed UpdaterState, and get_updater later reads that state to build an Updater, so
 * get_updater relies on setup having succeeded first.
 */
#include "plugins/updater/plugin.hpp"

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace kavuno::plugins::updater {

std::expected<void, std::string> UpdaterPlugin::setup(const shell::AppHandle& app) {
  const nlohmann::json* settings = app.context().config.plugin("updater");
  // An absent settings section goes through the same decoding as an empty object.
  auto config = UpdaterConfig::from_json(settings ? *settings : nlohmann::json::object());
  if (!config) return std::unexpected(config.error().text());
  app.manage(UpdaterState{std::move(*config)});
  return {};
}

std::unique_ptr<shell::Plugin> create_plugin() { return std::make_unique<UpdaterPlugin>(); }

std::expected<Updater, UpdateError> get_updater(const shell::AppHandle& app) {
  const auto& state = app.state<UpdaterState>();
  // The runner holds a copy of the handle and turns a failed post to the main thread into text.
  MainThreadRunner runner = [app](std::function<void()> step) -> std::expected<void, std::string> {
    auto posted = app.run_on_main_thread(std::move(step));
    if (!posted) return std::unexpected(posted.error().display());
    return {};
  };
  return Updater::create(state.config, app.context().package_info.version, std::nullopt,
                         std::move(runner));
}

}  // namespace kavuno::plugins::updater
