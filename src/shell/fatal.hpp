// Fatal errors: a report on standard error naming the thread and the source location, then the
// process ends with status 101.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kavuno::shell {

inline constexpr int FATAL_EXIT_STATUS = 101;

// Thrown out of `fatal` on a thread that catches fatal errors (see `FatalCatcher`), so that the
// thread ends and its owner decides what happens next. Never thrown on other threads.
struct FatalUnwind {
  std::string message;
};

// Writes "thread '<name>' hit a fatal error at <file>:<line>:<column>:\n<message>\n" to standard
// error. Then, on a thread inside a FatalCatcher, throws FatalUnwind; on any other thread ends the
// process at once with status 101 (no clean-up).
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// Writes the report alone, without ending anything (for a thread whose owner ends the process).
void write_fatal_report(std::string_view message,
                        std::source_location where = std::source_location::current());

// Names the calling thread in fatal reports (the main thread is "main" unless renamed).
void set_thread_name(std::string name);
std::string thread_name();

// While alive on a thread, `fatal` on that thread throws FatalUnwind instead of exiting.
class FatalCatcher {
 public:
  FatalCatcher();
  ~FatalCatcher();
  FatalCatcher(const FatalCatcher&) = delete;
  FatalCatcher& operator=(const FatalCatcher&) = delete;

 private:
  bool previous_;
};

// The type's name as C++ writes it, e.g. "kavuno_desktop_lib::PendingUpdate".
std::string demangle(const std::type_info& type);

}  // namespace kavuno::shell
