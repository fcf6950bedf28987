// The pending update: the program's one piece of shared mutable state, a slot in which a
// downloaded update can wait for the end of the program, and the exit path that installs it.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "plugins/updater/updater.hpp"
#include "shell/app.hpp"

namespace kavuno_desktop_lib {

class PendingUpdate {
 private:
  struct Inner;

 public:
  // An available update with its archive exactly as download update returned it.
  struct Pair {
    kavuno::plugins::updater::Update update;
    std::vector<std::byte> bytes;
  };

  // Holds the lock while alive. A holder that leaves by an exception (a fatal error on a thread
  // that catches them) breaks the lock for good.
  class Guard {
   public:
    explicit Guard(PendingUpdate& owner)
        : inner_(owner.inner_.get()),
          lock_(inner_->mutex),
          exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) inner_->broken = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool broken() const { return inner_->broken; }
    std::optional<Pair>& slot() { return inner_->slot; }

   private:
    Inner* inner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  struct Inner {
    std::mutex mutex;
    bool broken = false;
    std::optional<Pair> slot;
  };
  std::unique_ptr<Inner> inner_ = std::make_unique<Inner>();
};

// The exit path: takes the slot's content (leaving it empty) and, when it held an update,
// verifies and installs it. A broken lock installs nothing.
void install_pending_update(PendingUpdate& pending);

// The same on the managed PendingUpdate (run-event handler, exit run event, main thread).
void install_pending_update(const kavuno::shell::AppHandle& app);

}  // namespace kavuno_desktop_lib
