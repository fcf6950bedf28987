// Startup notification for a later launch. The desktop starts a startup sequence (a busy cursor,
// a "starting" entry) for a launch with DESKTOP_STARTUP_ID and ends it when the program says so;
// GTK says so for a process that shows a window, which a later launch never does.
#pragma once

#include <string>
#include <string_view>

namespace kavuno::plugins::single_instance {

// `remove: ID="..."`: the id quoted, with space, '"' and '\' escaped by a backslash.
std::string startup_remove_message(std::string_view id);

// Broadcasts the remove message for `id` on the root window of $DISPLAY (the X11 startup
// notification protocol). libX11 is loaded here only, so a launch without an id needs neither it
// nor a display. Whether the message went out.
bool complete_startup_sequence(std::string_view id);

// The launch's DESKTOP_STARTUP_ID, kept by the launcher before GTK takes it from the environment,
// for a launch that hands over only once the program is loaded.
void set_startup_id(std::string id);
const std::string& startup_id();

}  // namespace kavuno::plugins::single_instance
