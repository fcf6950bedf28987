// The later launch's side of the instance socket. It uses nothing of the application shell, so
// the launcher hands a launch over before it loads the program.
#pragma once

#include <string>
#include <string_view>

namespace kavuno::plugins::single_instance {

// What notify running instance found.
enum class Notified {
  Sent,            // a running instance of this user took the message
  BecomeInstance,  // no socket, or nobody accepting on it
  NoGuard,         // any other failure, a socket of another user included
};
struct NotifyResult {
  Notified outcome;
  std::string diagnostic;  // why, for NoGuard
};

// Connects to `path` and writes `message` through an 8 KiB buffer.
NotifyResult notify_running_instance(const std::string& path, std::string_view message);

// Hands this process's launch (working directory and command line) to the instance of
// `identifier` whose socket is in `folder`.
NotifyResult notify_with_this_launch(std::string_view identifier, std::string_view folder);

}  // namespace kavuno::plugins::single_instance
