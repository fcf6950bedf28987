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
  OtherUser,       // the socket file is another user's, or another user serves it
  NoGuard,         // any other failure
};
struct NotifyResult {
  Notified outcome;
  std::string diagnostic;  // why, for OtherUser and NoGuard
};

// Connects to `path` and writes `message` through an 8 KiB buffer.
NotifyResult notify_running_instance(const std::string& path, std::string_view message);

// Where an instance may listen. `shared` is the path in the shared folder (/tmp), which whoever
// runs the program first holds; `own` is the same name in this user's $XDG_RUNTIME_DIR, for a user
// who finds `shared` held by another user. `own` is empty without a runtime folder that is this
// user's alone.
struct InstancePaths {
  std::string shared;
  std::string own;
};
InstancePaths instance_paths(std::string_view identifier, std::string_view shared_folder);

// What a launch found on both paths: Sent, NoGuard, or BecomeInstance with the path to listen on.
struct HandOver {
  Notified outcome;
  std::string path;
  std::string diagnostic;
};
// Tries both paths, `shared` first. A launch listens on `shared` unless another user holds it.
HandOver hand_over(const InstancePaths& paths, std::string_view message);

// This process's launch message: its working directory and command line.
std::string this_launch();

// Hands this process's launch to the instance of `identifier`.
HandOver notify_with_this_launch(std::string_view identifier, std::string_view shared_folder);

}  // namespace kavuno::plugins::single_instance
