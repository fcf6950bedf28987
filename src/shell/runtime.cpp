#include "shell/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "shell/fatal.hpp"

namespace kavuno::shell::runtime {
namespace {

thread_local bool t_worker = false;

struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;

  Pool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this, i] {
        t_worker = true;
        set_thread_name(fmt::format("kavuno-async-{}", i));
        pthread_setname_np(pthread_self(), "kavuno-async");
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {  // NOLINT(bugprone-empty-catch)
            // A task's escaped error must not take the worker down; the task has reported it.
          }
        }
      });
      threads.back().detach();
    }
  }
};

Pool& pool() {
  // Lives until the process ends: workers may still run while static destructors run.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

TaskHandle spawn(std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  asio::post(pool().io, [task = std::move(task), done] {
    try {
      FatalCatcher catcher;
      task();
    } catch (const FatalUnwind&) {  // NOLINT(bugprone-empty-catch)
      // Already reported; only this task ends.
    } catch (const std::exception& e) {
      write_fatal_report(e.what());
    }
    done->set_value();
  });
  return TaskHandle(std::move(future));
}

asio::io_context& io_context() { return pool().io; }

bool on_worker_thread() { return t_worker; }

}  // namespace kavuno::shell::runtime
