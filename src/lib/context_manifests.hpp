// The permission manifests of the shell and its plug-ins.
#pragma once

#include <string>
#include <string_view>

#include "shell/authority.hpp"

namespace kavuno_desktop_lib {

// The 14 manifests with their 353 permissions, in byte order of name and identifier.
kavuno::shell::Manifests build_manifests();

// The command a page sends for command `command` of manifest `manifest`:
// "core:window" + "start_dragging" -> "plugin:window|start_dragging".
std::string page_command_name(std::string_view manifest, std::string_view command);

}  // namespace kavuno_desktop_lib
