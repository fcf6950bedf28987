/*
 * Builds the instance socket path and packs and unpacks the launch message. split_launch_message
 * reverses launch_message.
 */
#include "plugins/single_instance/message.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace kavuno::plugins::single_instance {

std::string socket_path(std::string_view identifier, std::string_view folder) {
  std::string name(identifier);
  // "my.app-id" becomes "my_app_id", giving folder + "my_app_id_si.sock".
  std::ranges::replace(name, '-', '_');
  std::ranges::replace(name, '.', '_');
  std::string path(folder);
  path += name;
  path += "_si.sock";
  return path;
}

std::string launch_message(std::string_view working_dir, const std::vector<std::string>& args) {
  std::string message = base::utf8_lossy(working_dir);
  message.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A separator goes only between arguments: ["a","b"] gives "a\0b".
    if (i > 0) message.push_back('\0');
    message += base::utf8_lossy(args[i]);
  }
  return message;
}

Launch split_launch_message(std::string_view message) {
  Launch launch;
  std::string_view rest;
  // The first zero pair ends the directory, and any later pair comes from an empty argument:
  // "/w\0\0a\0\0b" splits into "/w" and ["a","","b"].
  if (auto at = message.find(std::string_view("\0\0", 2)); at != std::string_view::npos) {
    launch.working_dir = message.substr(0, at);
    rest = message.substr(at + 2);
  }
  for (;;) {
    auto zero = rest.find('\0');
    // With npos the substring takes the rest, so the last piece is added before the loop breaks.
    launch.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return launch;
}

}  // namespace kavuno::plugins::single_instance
