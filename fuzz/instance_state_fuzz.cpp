// Fuzzes the window-state reader and the launch-message splitter with the same input. Beyond not
// crashing: a file that reads back records writes a text that reads back the same records and
// writes itself again; a UTF-8 message with a pair of zero bytes is rebuilt byte for byte from
// its parts, and one without gives an empty directory and one empty argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "escape.hpp"
#include "plugins/single_instance/message.hpp"
#include "plugins/window_state/file.hpp"

namespace {

namespace si = kavuno::plugins::single_instance;
namespace ws = kavuno::plugins::window_state;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
  fmt::print(stderr, "oracle: {}\n  input:  {}\n  detail: {}\n", what, escaped(input),
             escaped(detail));
  std::abort();
}

void check_window_states(std::string_view input) {
  ws::WindowStates states = ws::parse_window_states(input);
  if (states.empty()) return;
  std::string text = ws::serialize_window_states(states);
  ws::WindowStates again = ws::parse_window_states(text);
  if (again != states) fail("written records read back differently", input, text);
  if (ws::serialize_window_states(again) != text) fail("written text is not stable", input, text);
}

void check_launch_message(std::string_view input) {
  if (!kavuno::base::is_valid_utf8(input)) return;
  si::Launch launch = si::split_launch_message(input);
  if (input.find(std::string_view("\0\0", 2)) == std::string_view::npos) {
    if (!(launch == si::Launch{"", {""}}))
      fail("no pair of zeros but parts", input, launch.working_dir);
    return;
  }
  std::string rebuilt = si::launch_message(launch.working_dir, launch.args);
  if (rebuilt != input) fail("parts do not rebuild the message", input, rebuilt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_window_states(input);
  check_launch_message(input);
  return 0;
}
