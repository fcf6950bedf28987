// Building the program's application context from its compiled-in settings.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace kavuno_desktop_lib {

// The built-in assets, generated at build time from offline/ (one entry, "/index.html").
kavuno::shell::AssetTable asset_table();

// A compiled-in value that must parse did not. Thrown by build_context on the context creation
// thread; what() is the whole message of the thread's fatal report ("unexpected error result: "
// and the parse error in its diagnostic form). `run` catches it on that thread and reports it as a
// fatal error at its own source location, then writes the context failure line.
class ContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the application context around the asset table handed in. Throws ContextError when a
// compiled-in value does not parse (never with the values the program is built with).
kavuno::shell::Context build_context(kavuno::shell::AssetTable assets);

// The values build_context parses, so tests can feed it ones that do not parse.
struct ContextInputs {
  std::string_view version;     // "0.1.2"
  std::string_view web_origin;  // the remote grants' origin
};
ContextInputs compiled_inputs();
kavuno::shell::Context build_context(kavuno::shell::AssetTable assets, const ContextInputs& inputs);

}  // namespace kavuno_desktop_lib
