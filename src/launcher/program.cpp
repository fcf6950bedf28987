// The program module's entry point, which the launcher looks up by name (kavuno::launcher::ENTRY).
#include "lib/run.hpp"

extern "C" __attribute__((visibility("default"))) void kavuno_desktop_run() {
  kavuno_desktop_lib::run();
}
