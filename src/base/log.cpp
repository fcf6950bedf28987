#include "base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace kavuno::base::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<std::function<void(const Record&)>> sink;
std::atomic<bool> has_sink{false};
}  // namespace

bool enabled() { return has_sink.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view module_path,
           std::string_view file, std::uint32_t line, std::string message) {
  std::shared_ptr<std::function<void(const Record&)>> s;
  {
    std::lock_guard lock(sink_mutex);
    s = sink;
  }
  if (s) {
    (*s)(Record{level, std::string(target), std::string(module_path), std::string(file), line,
                std::move(message)});
  }
}

void set_sink(std::function<void(const Record&)> fn) {
  std::lock_guard lock(sink_mutex);
  sink = fn ? std::make_shared<std::function<void(const Record&)>>(std::move(fn)) : nullptr;
  has_sink.store(sink != nullptr, std::memory_order_relaxed);
}

}  // namespace kavuno::base::log
