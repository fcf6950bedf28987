// The URL-opener plug-in: its managed state opens URLs with the default application.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/opener/launcher.hpp"
#include "shell/plugin.hpp"

namespace kavuno::plugins::opener {

// Managed state of the plug-in, looked up by type.
class Opener {
 public:
  explicit Opener(std::string launcher = std::string(default_launcher))
      : launcher_(std::move(launcher)) {}

  // Hands `url` (its full text) to the default application for its scheme without waiting;
  // `finished` gets the outcome (see `launch`).
  void open_url(std::string_view url, Finished finished) const {
    launch(launcher_, url, std::move(finished));
  }
  const std::string& launcher() const { return launcher_; }

 private:
  std::string launcher_;
};

// Adds no page script and answers no page command: links to a new window reach the program's
// new-window handler instead.
class OpenerPlugin : public shell::Plugin {
 public:
  explicit OpenerPlugin(std::string launcher = std::string(default_launcher))
      : launcher_(std::move(launcher)) {}

  std::string_view name() const override { return "opener"; }
  std::expected<void, std::string> setup(const shell::AppHandle& app) override;

 private:
  std::string launcher_;
};

std::unique_ptr<shell::Plugin> init();

}  // namespace kavuno::plugins::opener
