#include "plugins/window_state/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavuno::plugins::window_state {
namespace {

using json = nlohmann::json;

constexpr const char* KEYS[] = {"width",  "height",    "x",       "y",         "prev_x",
                                "prev_y", "maximized", "visible", "decorated", "fullscreen"};
constexpr std::size_t READ_BUFFER = 8 * 1024;

template <class Int>
bool read_int(const json& value, Int& out) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<Int>::max())) return false;
    out = Int(v);
    return true;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < std::int64_t(std::numeric_limits<Int>::min()) ||
        v > std::int64_t(std::numeric_limits<Int>::max()))
      return false;
    out = Int(v);
    return true;
  }
  return false;
}

bool read_bool(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// The ten values in table order.
bool read_values(const json* const (&values)[10], WindowState& s) {
  return read_int(*values[0], s.width) && read_int(*values[1], s.height) &&
         read_int(*values[2], s.x) && read_int(*values[3], s.y) && read_int(*values[4], s.prev_x) &&
         read_int(*values[5], s.prev_y) && read_bool(*values[6], s.maximized) &&
         read_bool(*values[7], s.visible) && read_bool(*values[8], s.decorated) &&
         read_bool(*values[9], s.fullscreen);
}

std::optional<WindowState> read_record(const json& record) {
  const json* values[10] = {};
  if (record.is_array()) {
    if (record.size() != 10) return std::nullopt;
    for (std::size_t i = 0; i < 10; ++i) values[i] = &record[i];
  } else if (record.is_object()) {
    for (std::size_t i = 0; i < 10; ++i) {
      auto it = record.find(KEYS[i]);
      if (it == record.end()) return std::nullopt;
      values[i] = &*it;
    }
  } else {
    return std::nullopt;
  }
  WindowState state;
  if (!read_values(values, state)) return std::nullopt;
  return state;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  if (text.size() > MAX_STATE_FILE) return {};
  // The parser keeps the last of two equal keys and nests without limit; catch both here.
  bool invalid = false;
  std::vector<std::set<std::string>> keys;  // per open object
  int depth = 0;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (++depth > MAX_STATE_DEPTH) invalid = true;
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        --depth;
        if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) invalid = true;
        break;
      case json::parse_event_t::value:
        break;
    }
    return !invalid;
  };
  json document = json::parse(text.begin(), text.end(), check, false);
  if (invalid || !document.is_object()) return {};
  WindowStates states;
  for (auto& [label, record] : document.items()) {
    auto state = read_record(record);
    if (!state) return {};
    states.emplace(label, *state);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    nlohmann::ordered_json record;
    record["width"] = s.width;
    record["height"] = s.height;
    record["x"] = s.x;
    record["y"] = s.y;
    record["prev_x"] = s.prev_x;
    record["prev_y"] = s.prev_y;
    record["maximized"] = s.maximized;
    record["visible"] = s.visible;
    record["decorated"] = s.decorated;
    record["fullscreen"] = s.fullscreen;
    document[label] = std::move(record);
  }
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> config_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / identifier;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[READ_BUFFER];
  ssize_t n = 0;
  while (text.size() <= MAX_STATE_FILE && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, std::size_t(n));
  }
  ::close(fd);
  if (n < 0) return {};
  return parse_window_states(text);
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // On disk before the rename, so a crash leaves the old file or the new one, never half.
  bool ok = write_all(fd, serialize_window_states(states)) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) return {};
  (void)::unlink(temp.c_str());
  return std::unexpected(std::string(std::strerror(error)));
}

}  // namespace kavuno::plugins::window_state
