// Opens URLs with the desktop's default application through xdg-open.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kavuno::plugins::opener {

struct Error {
  std::string message;
};

// The program that hands a URL to the default application. Looked up on PATH.
inline constexpr std::string_view default_launcher = "xdg-open";

// How a launch ended: nothing, or why it failed.
using Finished = std::function<void(std::expected<void, Error>)>;

// Runs `launcher` with `url` as its one argument (no shell), standard streams on /dev/null and no
// other descriptor, and returns without waiting for it: xdg-open may run a browser in the
// foreground for the browser's whole life. A thread of its own starts the launcher and waits for
// it. `finished` is called exactly once: at once when `url` is refused or that thread cannot
// start, otherwise on that thread when the launcher could not be started or has ended (a failure
// status is an error).
void launch(std::string_view launcher, std::string_view url, Finished finished);

}  // namespace kavuno::plugins::opener
