// The e2e launcher: the program's launcher, with the instance socket in the test's folder.
#include <csignal>
#include <cstdlib>

#include "launcher/launcher.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* folder = std::getenv("KAVUNO_E2E_INSTANCE_DIR");
  return kavuno::launcher::start(folder ? folder : "/tmp/", KAVUNO_PROGRAM_MODULE);
}
