#include "launcher/launcher.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/identifier.hpp"
#include "plugins/single_instance/notify.hpp"
#include "plugins/single_instance/startup.hpp"
#include "shell/fatal.hpp"

namespace kavuno::launcher {
namespace {

// The folder of this executable, with a trailing '/'.
std::string own_folder() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || std::size_t(n) >= path.size()) return "./";
  path.resize(std::size_t(n));
  return path.substr(0, path.rfind('/') + 1);
}

int cannot_start(const std::string& why) {
  std::fprintf(stderr, "로미네 데스크톱을 띄우지 못했다: %s\n", why.c_str());
  return shell::FATAL_EXIT_STATUS;
}

}  // namespace

int start(std::string_view socket_folder, const char* module_name) {
  namespace si = plugins::single_instance;
  const char* startup = std::getenv("DESKTOP_STARTUP_ID");
  std::string startup_id = startup ? startup : "";
  // Anything but a hand-over is left to the guard inside the program, which asks again.
  if (si::notify_with_this_launch(kavuno_desktop_lib::IDENTIFIER, socket_folder).outcome ==
      si::Notified::Sent) {
    // The desktop's startup sequence for this launch ends here, as no window of ours shows.
    if (!startup_id.empty()) (void)si::complete_startup_sequence(startup_id);
    return 0;
  }

  std::string path = own_folder() + module_name;
  void* program = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!program) return cannot_start(::dlerror());
  auto* run = reinterpret_cast<void (*)()>(::dlsym(program, ENTRY));
  if (!run) return cannot_start(path + " has no " + ENTRY);
  // GTK takes the id out of the environment when it starts, before the guard in the program
  // may still hand over.
  if (auto* keep = reinterpret_cast<void (*)(const char*)>(::dlsym(program, STARTUP_ID_ENTRY)))
    keep(startup_id.c_str());
  run();
  return 0;
}

}  // namespace kavuno::launcher
