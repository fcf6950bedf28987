// The application's identifier: the instance socket, the configuration folder and the icons
// are named after it.
#pragma once

namespace kavuno_desktop_lib {

inline constexpr const char* IDENTIFIER = "com.kavuno.desktop";

}  // namespace kavuno_desktop_lib
