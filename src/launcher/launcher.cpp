#include "launcher/launcher.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/identifier.hpp"
#include "plugins/single_instance/notify.hpp"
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
  // Anything but a hand-over is left to the guard inside the program, which asks again.
  if (si::notify_with_this_launch(kavuno_desktop_lib::IDENTIFIER, socket_folder).outcome ==
      si::Notified::Sent)
    return 0;

  std::string path = own_folder() + module_name;
  void* program = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!program) return cannot_start(::dlerror());
  auto* run = reinterpret_cast<void (*)()>(::dlsym(program, ENTRY));
  if (!run) return cannot_start(path + " has no " + ENTRY);
  run();
  return 0;
}

}  // namespace kavuno::launcher
