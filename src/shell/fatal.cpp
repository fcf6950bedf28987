/*
 * Reports fatal errors on standard error with the calling thread's name and a source location,
 * then either throws FatalUnwind or ends the process. The choice depends on a thread-local flag
 * that FatalCatcher sets for its lifetime and restores afterwards.
 */
#include "shell/fatal.hpp"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace kavuno::shell {
namespace {

thread_local std::string t_name;
// Per thread, so a catcher on one thread never changes how fatal behaves on another.
thread_local bool t_catching = false;

// On Linux the main thread's thread id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace

void set_thread_name(std::string name) { t_name = std::move(name); }

std::string thread_name() {
  if (!t_name.empty()) return t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

void write_fatal_report(std::string_view message, std::source_location where) {
  std::string report =
      fmt::format("\nthread '{}' hit a fatal error at {}:{}:{}:\n{}\n", thread_name(),
                  where.file_name(), where.line(), where.column(), message);
  // Flushing stdout first keeps earlier buffered output ahead of the report.
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message, std::source_location where) {
  write_fatal_report(message, where);
  if (t_catching) throw FatalUnwind{std::string(message)};
  std::_Exit(FATAL_EXIT_STATUS);
}

// Saving the previous value lets nested catchers restore the outer state in order.
FatalCatcher::FatalCatcher() : previous_(t_catching) { t_catching = true; }
FatalCatcher::~FatalCatcher() { t_catching = previous_; }

std::string demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // Falls back to the raw mangled name when demangling fails.
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace kavuno::shell
