// The background update task: check once, download, verify and install at once.
#pragma once

#include <expected>

#include "plugins/updater/updater.hpp"
#include "shell/app.hpp"

namespace kavuno_desktop_lib {

// The task, run on an async-runtime worker; the setup handler spawns it once per launch:
//   app.spawn([app] { fetch_update(app); });
void fetch_update(kavuno::shell::AppHandle app);

// The task's steps after get updater, on the updater it returned.
void fetch_update_with(
    std::expected<kavuno::plugins::updater::Updater, kavuno::plugins::updater::UpdateError>
        updater);

}  // namespace kavuno_desktop_lib
