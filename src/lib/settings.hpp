// The program's compiled-in settings (CMake cache variables), defined in a generated translation
// unit of their own: see kavuno_add_config in cmake/KavunoContext.cmake.
#pragma once

#include <string_view>

namespace kavuno_desktop_lib {

extern const std::string_view WEB_ORIGIN;       // "https://app.kavuno.example"
extern const std::string_view UPDATE_ENDPOINT;  // the release manifest URL
extern const std::string_view UPDATER_PUBKEY;   // base64 of a minisign public-key file

}  // namespace kavuno_desktop_lib
