// The instance socket's path and the launch message a later launch sends over it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavuno::plugins::single_instance {

// `folder` + the identifier with every '-' and '.' as '_' + "_si.sock".
std::string socket_path(std::string_view identifier, std::string_view folder = "/tmp/");

// Working directory, two zero bytes, then the arguments joined by one zero byte; every part
// converted to UTF-8 with ill-formed bytes replaced by U+FFFD.
std::string launch_message(std::string_view working_dir, const std::vector<std::string>& args);

struct Launch {
  std::string working_dir;
  std::vector<std::string> args;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Splits at the first pair of zero bytes; without one, the directory and the argument text are
// both empty. The argument text splits at every zero byte (an empty text gives one empty
// argument).
Launch split_launch_message(std::string_view message);

}  // namespace kavuno::plugins::single_instance
