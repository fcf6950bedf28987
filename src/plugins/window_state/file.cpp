#include "plugins/window_state/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavuno::plugins::window_state {
namespace {

using json = nlohmann::json;

constexpr const char* KEYS[] = {"width",  "height",    "x",       "y",         "prev_x",
                                "prev_y", "maximized", "visible", "decorated", "fullscreen"};
constexpr std::size_t READ_BUFFER = std::size_t{8} * 1024;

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

// Reads the file's events straight into records: no tree of the whole file is built, unknown
// keys' values are skipped, and a fault stops the reading at once.
class StateReader {
 public:
  WindowStates states;

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool string(json::string_t& v) { return scalar(v); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) return false;  // a key twice
    if (depth_ == 1) label_ = k;
    if (depth_ == 2) slot_ = slot_of(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static int slot_of(std::string_view k) {
    for (int i = 0; i < 10; ++i)
      if (k == KEYS[i]) return i;
    return -1;
  }

  bool scalar(json value) {
    if (depth_ < 2) return false;  // the file or a record is not an object or array
    if (depth_ > 2) return true;   // inside the value of an unknown key
    if (record_is_array_) {
      if (next_ == 10) return false;
      values_[next_++] = std::move(value);
    } else if (slot_ >= 0) {
      values_[std::size_t(slot_)] = std::move(value);
    }
    return true;
  }

  bool open(bool object) {
    if (++depth_ > MAX_STATE_DEPTH) return false;
    if (object) keys_.emplace_back();
    if (depth_ == 1) return object;
    if (depth_ == 2) {
      record_is_array_ = !object;
      next_ = 0;
      values_ = {};
    }
    // A record's own values are numbers and booleans.
    if (depth_ == 3) return !record_is_array_ && slot_ < 0;
    return true;
  }

  bool close(bool object) {
    if (depth_ == 2 && !finish_record()) return false;
    if (object) keys_.pop_back();
    --depth_;
    return true;
  }

  bool finish_record() {
    if (record_is_array_ && next_ != 10) return false;
    const json* values[10];
    for (std::size_t i = 0; i < 10; ++i) {
      const auto& value = values_[i];
      if (!value) return false;  // a key missing
      values[i] = &*value;
    }
    WindowState s;
    if (!read_values(values, s)) return false;
    states.emplace(label_, s);
    return true;
  }

  static bool read_values(const json* const (&v)[10], WindowState& s) {
    return read_int(*v[0], s.width) && read_int(*v[1], s.height) && read_int(*v[2], s.x) &&
           read_int(*v[3], s.y) && read_int(*v[4], s.prev_x) && read_int(*v[5], s.prev_y) &&
           read_bool(*v[6], s.maximized) && read_bool(*v[7], s.visible) &&
           read_bool(*v[8], s.decorated) && read_bool(*v[9], s.fullscreen);
  }

  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;  // per open object
  std::string label_;
  int slot_ = -1;  // the current record key's place in KEYS, or -1
  bool record_is_array_ = false;
  std::size_t next_ = 0;
  std::array<std::optional<json>, 10> values_;
};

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
  StateReader reader;
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return {};
  return std::move(reader.states);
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
  // Non-blocking: a FIFO in the file's place would otherwise hold start-up in open() until some
  // writer came. Only a regular file is read; anything else counts as no file.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      std::uintmax_t(st.st_size) > MAX_STATE_FILE) {
    ::close(fd);
    return {};
  }
  // One byte past the limit tells a file that grew since fstat.
  std::string text;
  char chunk[READ_BUFFER];
  ssize_t n = 0;
  while (text.size() <= MAX_STATE_FILE) {
    n = ::read(fd, chunk, std::min(sizeof chunk, MAX_STATE_FILE + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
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
  if (!ok) {
    (void)::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  // The rename is an entry of the folder: only once the folder is synced does the new file
  // outlive a power cut.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(std::string(std::strerror(errno)));
  ok = ::fsync(dir) == 0;
  error = errno;
  ::close(dir);
  if (!ok) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

}  // namespace kavuno::plugins::window_state
