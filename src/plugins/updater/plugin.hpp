// The update service as a plug-in of the application shell (name "updater"): reads its settings
// at set-up and gives the program updaters built from them.
#pragma once

#include <expected>
#include <memory>

#include "plugins/updater/updater.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace kavuno::plugins::updater {

// What set-up keeps as managed state: the decoded "updater" settings.
struct UpdaterState {
  UpdaterConfig config;
};

class UpdaterPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  // Reads the context's "updater" plug-in settings; fails with the update error's text (for
  // example an endpoint that is not https).
  std::expected<void, std::string> setup(const shell::AppHandle& app) override;
};

// Create update service: no settings of its own.
std::unique_ptr<shell::Plugin> create_plugin();

// Get updater: from the settings read at set-up, the running version of the context's package
// info and the running executable; the privileged install step goes to the main thread.
std::expected<Updater, UpdateError> get_updater(const shell::AppHandle& app);

}  // namespace kavuno::plugins::updater
