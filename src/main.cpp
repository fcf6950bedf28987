// The launcher: no options of its own.
#include <csignal>

#include "launcher/launcher.hpp"

int main() {
  // Writing to a closed connection returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return kavuno::launcher::start("/tmp/", KAVUNO_PROGRAM_MODULE);
}
