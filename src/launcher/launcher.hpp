// The launcher: a later launch hands over to the running instance before anything of the program
// is loaded; a first launch loads the program, a module beside the launcher, and runs it.
//
// The program links the display, the web engine and some 180 libraries; loading them costs a later
// launch many times what the hand-over does.
#pragma once

#include <string_view>

namespace kavuno::launcher {

// The module's entry point: runs the program, never returns.
inline constexpr const char* ENTRY = "kavuno_desktop_run";
// Keeps the launch's startup id in the module, for a hand-over that only the program makes.
inline constexpr const char* STARTUP_ID_ENTRY = "kavuno_desktop_startup_id";

// Returns the process's exit status when it does not run the program.
int start(std::string_view socket_folder, const char* module_name);

}  // namespace kavuno::launcher
