// The single-instance guard: the first launch listens on the instance socket; a later launch
// hands its working directory and arguments to it and ends with status 0.
//
// Both ends check the other's user id: the listener drops connections from other users, and a
// user who finds the shared path held by another user listens on a path of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/single_instance/message.hpp"
#include "plugins/single_instance/notify.hpp"
#include "plugins/single_instance/startup.hpp"
#include "shell/plugin.hpp"

namespace asio {
class io_context;
}

namespace kavuno::plugins::single_instance {

// The longest launch message kept; a longer one is read to its end and dropped. No launch comes
// near it: the kernel takes at most 6 MiB of arguments (with the environment), a directory is far
// shorter, and each ill-formed byte becomes the three bytes of U+FFFD.
inline constexpr std::size_t MAX_LAUNCH_MESSAGE = std::size_t{3} * (6 + 1) * 1024 * 1024;

// Called for each launch, on an async-runtime worker, one launch after the other.
using LaunchHandler = std::function<void(Launch)>;

// The bound instance socket. Connections are served one at a time, in the order accepted; each
// has a few seconds to send its message and close.
class Listener;
// Binds `path` (mode 0600) and starts accepting on `io`; the text of the error otherwise.
std::expected<std::shared_ptr<Listener>, std::string> listen_for_launches(asio::io_context& io,
                                                                          const std::string& path,
                                                                          LaunchHandler handler);
// Whether `path` is still the socket file that `listener` bound.
bool still_bound(const Listener& listener, const std::string& path);

// What a launch ended as: Sent (handed over), NoGuard, or BecomeInstance listening on `path`
// (no listener when binding failed; `diagnostic` says why).
struct Claim {
  Notified outcome;
  std::string path;
  std::shared_ptr<Listener> listener;
  std::string diagnostic;
};
// Hands `message` over, or binds the instance socket, while holding this user's launch lock, so
// that two first launches at once end as one instance and one hand-over.
Claim claim_instance(asio::io_context& io, const InstancePaths& paths, std::string_view message,
                     const LaunchHandler& handler);

using Callback =
    std::function<void(const shell::AppHandle& app, const std::vector<std::string>& args,
                       const std::string& working_dir)>;

std::unique_ptr<shell::Plugin> init(Callback callback);

namespace testing {
// The folder of the instance socket instead of "/tmp/" (e2e launcher only; ends in '/').
void set_socket_folder(std::string folder);
// Sees every launch before the callback does (e2e launcher only).
void set_launch_observer(std::function<void(const Launch&)> observer);
}  // namespace testing

}  // namespace kavuno::plugins::single_instance
