// The program module's entry points, which the launcher looks up by name
// (kavuno::launcher::ENTRY and STARTUP_ID_ENTRY).
#include "lib/run.hpp"
#include "plugins/single_instance/startup.hpp"

extern "C" __attribute__((visibility("default"))) void kavuno_desktop_run() {
  kavuno_desktop_lib::run();
}

extern "C" __attribute__((visibility("default"))) void kavuno_desktop_startup_id(const char* id) {
  kavuno::plugins::single_instance::set_startup_id(id ? id : "");
}
