// The window-state file: one JSON object from window label to window state record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavuno::plugins::window_state {

inline constexpr const char* STATE_FILE_NAME = ".window-state.json";
// A longer file counts as empty (a record takes about 250 bytes).
inline constexpr std::size_t MAX_STATE_FILE = std::size_t{64} * 1024;
// Deeper nesting (in values of unknown keys) makes the file count as empty.
inline constexpr int MAX_STATE_DEPTH = 32;

// Sizes are the inner size and positions the frame's outer position, in physical pixels.
struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState>;

// Every record needs all ten keys, once each (other keys are ignored), or is an array of the ten
// values in order. Anything else, like malformed JSON, gives no records at all.
WindowStates parse_window_states(std::string_view text);

// Two-space indentation, the keys of each record in their order, no newline after the last '}'.
std::string serialize_window_states(const WindowStates& states);

// "$XDG_CONFIG_HOME/<identifier>" (XDG_CONFIG_HOME when absolute, else "$HOME/.config").
std::optional<std::filesystem::path> config_dir(std::string_view identifier);

// The records of `file`; none when it is missing, not a regular file (a FIFO never blocks the
// read), unreadable, too long or invalid.
WindowStates load_window_states(const std::filesystem::path& file);

// Replaces `file` whole (a temporary file in the same folder, synced and renamed over it, then
// the folder synced), making its folders first.
std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states);

}  // namespace kavuno::plugins::window_state
