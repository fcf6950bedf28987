#include "shell/testing.hpp"

// The program's seams are inert. The e2e launcher's definitions take their place, and this
// object is then left out of its link.
namespace kavuno::shell::testing {

const Observer* observer() { return nullptr; }
std::optional<std::string> take_window_failure() { return std::nullopt; }

}  // namespace kavuno::shell::testing
