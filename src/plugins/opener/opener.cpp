/*
 * Registers an Opener built with this plug-in's launcher as managed state. A second setup finds
 * that state already taken and fails.
 */
#include "plugins/opener/opener.hpp"

#include "shell/app.hpp"

namespace kavuno::plugins::opener {

std::expected<void, std::string> OpenerPlugin::setup(const shell::AppHandle& app) {
  if (!app.states().try_manage(Opener(launcher_))) return std::unexpected("already set up");
  return {};
}

std::unique_ptr<shell::Plugin> init() { return std::make_unique<OpenerPlugin>(); }

}  // namespace kavuno::plugins::opener
