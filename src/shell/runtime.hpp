// The async runtime: a small pool of worker threads running an Asio io_context.
#pragma once

#include <functional>
#include <future>
#include <memory>

namespace asio {
class io_context;
}

namespace kavuno::shell::runtime {

// The handle of a spawned task. Dropping it neither waits for nor cancels the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_future<void> done) : done_(std::move(done)) {}
  // Waits for the task to end (never call this from the task itself).
  void wait() const {
    if (done_.valid()) done_.wait();
  }

 private:
  std::shared_future<void> done_;
};

// Runs `task` on a worker thread. The pool starts on first use and lives until the process ends.
TaskHandle spawn(std::function<void()> task);

// The runtime's io_context, for plug-ins with sockets or timers (already running on the workers).
asio::io_context& io_context();

// True on one of the runtime's worker threads.
bool on_worker_thread();

}  // namespace kavuno::shell::runtime
