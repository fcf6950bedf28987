// Opens URLs with the desktop's default application through xdg-open.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kavuno::plugins::opener {

struct Error {
  std::string message;
};

// The program that hands a URL to the default application. Looked up on PATH.
inline constexpr std::string_view default_launcher = "xdg-open";

// Runs `launcher` with `url` as its one argument (no shell), standard streams on /dev/null, and
// waits for it. Fails when it cannot be started or ends with a failure status.
std::expected<void, Error> launch(std::string_view launcher, std::string_view url);

}  // namespace kavuno::plugins::opener
