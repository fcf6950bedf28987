// The program's entry: assembles the application shell and hands the main thread to it.
#pragma once

#include <functional>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace kavuno_desktop_lib {

// Never returns while the program runs; start-up failures end the process with status 101.
[[noreturn]] void run();

// The line written after the context creation thread's own report when building the context
// fails (54 characters).
inline constexpr std::string_view CONTEXT_FAILURE_LINE =
    "creating the generated app context failed: fatal error";

// Stack size of the context creation thread.
inline constexpr std::size_t CONTEXT_THREAD_STACK = std::size_t{8} * 1024 * 1024;

// Runs `build` on a new thread with an 8 MiB stack and joins it. A thread that cannot be started
// is a fatal error; a build that ends with a fatal error on that thread is reported there, then
// the context failure line is written and the process ends with status 101.
kavuno::shell::Context create_context_on_thread(std::function<kavuno::shell::Context()> build);

namespace testing {
// Start-up seams. The program's `startup_seams` (startup_seams.cpp) are empty; the e2e launcher
// links tests/e2e/harness/seams.cpp in their place, which alone defines the setter.
struct StartupSeams {
  int thread_start_error = 0;  // pretend starting the context thread failed with this errno
  std::function<kavuno::shell::Context(kavuno::shell::AssetTable)> build_context;
  std::function<void(kavuno::shell::Builder&)> before_build;
};
const StartupSeams& startup_seams();
// Test builds alone.
void set_startup_seams(StartupSeams seams);
}  // namespace testing

}  // namespace kavuno_desktop_lib
