#include "base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace kavuno::base::log {
namespace {

using SinkFn = std::function<void(const Record&)>;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    default:
      return Level::Debug;
  }
}

// Turns spdlog's message back into a Record for the installed function. The function is
// called outside any lock, so it may itself log or swap the sink.
class RecordSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::shared_ptr<const SinkFn> fn;
    {
      std::lock_guard lock(mutex_);
      fn = fn_;
    }
    if (!fn) return;
    Record r{from_spdlog(msg.level),
             std::string(msg.logger_name.data(), msg.logger_name.size()),
             msg.source.funcname != nullptr ? std::string(msg.source.funcname) : std::string(),
             msg.source.filename != nullptr ? std::string(msg.source.filename) : std::string(),
             static_cast<std::uint32_t>(msg.source.line),
             std::string(msg.payload.data(), msg.payload.size())};
    (*fn)(r);
  }
  void flush() override {}
  void set_pattern(const std::string& /*pattern*/) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

  void set(std::shared_ptr<const SinkFn> fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const SinkFn> fn_;
};

// A logger that passes a whole message through, so each record keeps its own target as the
// message's logger name.
class FacadeLogger final : public spdlog::logger {
 public:
  explicit FacadeLogger(std::shared_ptr<RecordSink> sink)
      : spdlog::logger("kavuno", std::move(sink)) {
    set_level(spdlog::level::trace);
    flush_on(spdlog::level::off);
  }
  void emit(const spdlog::details::log_msg& msg) { log_it_(msg, should_log(msg.level), false); }
};

struct Facade {
  std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
  FacadeLogger logger{sink};
};

Facade& facade() {
  // Never destroyed: records may be written from threads still running at exit.
  static auto* f = new Facade();
  return *f;
}

std::atomic<bool> has_sink{false};

}  // namespace

bool enabled() { return has_sink.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view module_path,
           std::string_view file, std::uint32_t line, std::string_view message) {
  if (!enabled()) return;
  // spdlog's source location holds C strings.
  std::string module(module_path);
  std::string path(file);
  spdlog::source_loc loc{path.c_str(), static_cast<int>(line), module.c_str()};
  spdlog::details::log_msg msg(loc, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  facade().logger.emit(msg);
}

void set_sink(std::function<void(const Record&)> fn) {
  bool on = static_cast<bool>(fn);
  facade().sink->set(on ? std::make_shared<const SinkFn>(std::move(fn)) : nullptr);
  has_sink.store(on, std::memory_order_release);
}

}  // namespace kavuno::base::log
