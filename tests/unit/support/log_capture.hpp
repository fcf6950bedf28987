// Records the log facade's records while alive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace kavuno::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<base::log::Record> records();
  // The messages of the records at `level`, in order.
  std::vector<std::string> messages(base::log::Level level);
  bool has(base::log::Level level, std::string_view text);

 private:
  std::mutex mutex_;
  std::vector<base::log::Record> records_;
};

}  // namespace kavuno::testing
