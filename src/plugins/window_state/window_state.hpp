// The window-state store: loads the window-state file at set-up, restores each window's record
// when the window is built, tracks moves and resizes in memory, and writes the file at exit.
#pragma once

#include <cstdint>
#include <memory>

#include "plugins/window_state/file.hpp"
#include "shell/plugin.hpp"

namespace kavuno::plugins::window_state {

// What the store tracks and restores. Visible and decorations are never changed by the store.
enum StateFlags : std::uint32_t {
  SIZE = 1,
  POSITION = 2,
  MAXIMIZED = 4,
  VISIBLE = 8,
  DECORATIONS = 16,
  FULLSCREEN = 32,
};

std::unique_ptr<shell::Plugin> init(std::uint32_t flags);

}  // namespace kavuno::plugins::window_state
