#include "lib/run.hpp"

// The program's start-up seams are empty. The e2e launcher's definition takes their place, and
// this object is then left out of its link.
namespace kavuno_desktop_lib::testing {

const StartupSeams& startup_seams() {
  static const StartupSeams none;
  return none;
}

}  // namespace kavuno_desktop_lib::testing
