/*
 * Renders a ShellError as text in two forms. display() builds a user-facing sentence from the kind
 * and its positional fields. diagnostic() writes the kind's name followed by each field passed
 * through debug_quoted. Both read fields through a helper that yields an empty string for a
 * missing index, so an error made with too few fields still formats.
 */
#include "shell/error.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace kavuno::shell {
namespace {

const char* kind_name(ShellError::Kind kind) {
  switch (kind) {
    case ShellError::Kind::Runtime:
      return "Runtime";
    case ShellError::Kind::CreateWindow:
      return "CreateWindow";
    case ShellError::Kind::WindowNotFound:
      return "WindowNotFound";
    case ShellError::Kind::WindowLabelTaken:
      return "WindowLabelTaken";
    case ShellError::Kind::PluginInitialization:
      return "PluginInitialization";
    case ShellError::Kind::Setup:
      return "Setup";
    case ShellError::Kind::Menu:
      return "Menu";
    case ShellError::Kind::EventLoopClosed:
      return "EventLoopClosed";
    case ShellError::Kind::Webview:
      return "Webview";
  }
  // Reached only for a value outside the listed kinds, for instance one cast from an integer.
  return "Unknown";
}

std::string field(const ShellError& e, std::size_t i) {
  // An index past the end gives an empty string, e.g. PluginInitialization with one field shows
  // "failed to initialize plugin `x`: ".
  return i < e.fields.size() ? e.fields[i] : std::string();
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string ShellError::display() const {
  switch (kind) {
    case Kind::Runtime:
      return fmt::format("runtime error: {}", field(*this, 0));
    case Kind::CreateWindow:
      return fmt::format("failed to create window: {}", field(*this, 0));
    case Kind::WindowNotFound:
      return fmt::format("window not found: {}", field(*this, 0));
    case Kind::WindowLabelTaken:
      return fmt::format("a window with label `{}` already exists", field(*this, 0));
    case Kind::PluginInitialization:
      return fmt::format("failed to initialize plugin `{}`: {}", field(*this, 0), field(*this, 1));
    case Kind::Setup:
      return fmt::format("error encountered during setup hook: {}", field(*this, 0));
    case Kind::Menu:
      return fmt::format("menu error: {}", field(*this, 0));
    case Kind::EventLoopClosed:
      return "the event loop has been closed";
    case Kind::Webview:
      return fmt::format("web view error: {}", field(*this, 0));
  }
  return "unknown error";
}

std::string ShellError::diagnostic() const {
  std::string out = kind_name(kind);
  // A kind without fields prints bare, e.g. "EventLoopClosed", with no parentheses.
  if (fields.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(fields[i]);
  }
  return out + ")";
}

}  // namespace kavuno::shell
