// The launcher: no options of its own.
#include <csignal>

#include "lib/run.hpp"

int main() {
  // Writing to a closed connection returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  kavuno_desktop_lib::run();
}
