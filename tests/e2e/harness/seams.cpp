// The e2e launcher's test seams, set by its hook. Linked ahead of the libraries, these take the
// place of the program's inert definitions (src/shell/testing.cpp, src/lib/startup_seams.cpp).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/run.hpp"
#include "shell/testing.hpp"

namespace kavuno::shell::testing {
namespace {
// Function-local statics: the hook sets them from a static initializer of its own.
struct Seams {
  std::optional<Observer> observer;
  std::mutex fail_mutex;
  std::optional<std::string> fail_window;
};
Seams& seams() {
  static Seams value;
  return value;
}
}  // namespace

void set_observer(Observer observer) { seams().observer = std::move(observer); }
const Observer* observer() {
  auto& o = seams().observer;
  return o ? &*o : nullptr;
}
void fail_next_window(std::string text) {
  std::lock_guard lock(seams().fail_mutex);
  seams().fail_window = std::move(text);
}
std::optional<std::string> take_window_failure() {
  std::lock_guard lock(seams().fail_mutex);
  return std::exchange(seams().fail_window, std::nullopt);
}

}  // namespace kavuno::shell::testing

namespace kavuno_desktop_lib::testing {
namespace {
StartupSeams& stored() {
  static StartupSeams value;
  return value;
}
}  // namespace

const StartupSeams& startup_seams() { return stored(); }
void set_startup_seams(StartupSeams seams) { stored() = std::move(seams); }

}  // namespace kavuno_desktop_lib::testing
