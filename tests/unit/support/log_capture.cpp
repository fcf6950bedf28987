/*
 * Installs a sink on the log facade that appends each record under a mutex, and clears the sink on
 * destruction; the query methods work on a locked copy from records(), so they can run while
 * logging goes on.
 */
#include "support/log_capture.hpp"

namespace kavuno::testing {

LogCapture::LogCapture() {
  base::log::set_sink([this](const base::log::Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
}

// The sink is reset to nullptr, not to any sink set before this capture.
LogCapture::~LogCapture() { base::log::set_sink(nullptr); }

std::vector<base::log::Record> LogCapture::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(base::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool LogCapture::has(base::log::Level level, std::string_view text) {
  for (const auto& r : records())
    if (r.level == level && r.message == text) return true;
  return false;
}

}  // namespace kavuno::testing
