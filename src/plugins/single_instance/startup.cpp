/*
 * Ends a desktop startup sequence for a launch that shows no window, by broadcasting the X11
 * remove message that startup_remove_message builds. complete_startup_sequence loads libX11 at run
 * time and resolves each function it calls, so a missing library, symbol or display only makes it
 * return false. The id is kept in a function-local static: set_startup_id stores it and startup_id
 * reads it back, so it must be stored before anything needs it.
 */
#include "plugins/single_instance/startup.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace kavuno::plugins::single_instance {
namespace {

// Far beyond any id a desktop makes; the text comes from the environment.
constexpr std::size_t MAX_STARTUP_ID = 4096;
// The bytes of a format-8 ClientMessage.
constexpr std::size_t CHUNK = 20;

std::string& stored_id() {
  static std::string id;
  return id;
}

template <typename F>
F* symbol(void* library, const char* name) {
  return reinterpret_cast<F*>(::dlsym(library, name));
}

}  // namespace

std::string startup_remove_message(std::string_view id) {
  std::string text = "remove: ID=\"";
  for (char c : id) {
    if (c == ' ' || c == '"' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

bool complete_startup_sequence(std::string_view id) {
  // Rejects an empty id, one over 4096 bytes, invalid UTF-8, and an embedded zero byte, which
  // would end the message early for the receiver.
  if (id.empty() || id.size() > MAX_STARTUP_ID || !base::is_valid_utf8(id) ||
      id.find('\0') != std::string_view::npos)
    return false;
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11) return false;
  auto* open_display = symbol<decltype(XOpenDisplay)>(x11, "XOpenDisplay");
  auto* close_display = symbol<decltype(XCloseDisplay)>(x11, "XCloseDisplay");
  auto* root_window = symbol<decltype(XDefaultRootWindow)>(x11, "XDefaultRootWindow");
  auto* intern_atom = symbol<decltype(XInternAtom)>(x11, "XInternAtom");
  auto* create_window = symbol<decltype(XCreateSimpleWindow)>(x11, "XCreateSimpleWindow");
  auto* destroy_window = symbol<decltype(XDestroyWindow)>(x11, "XDestroyWindow");
  auto* send_event = symbol<decltype(XSendEvent)>(x11, "XSendEvent");
  // Any symbol missing means false before a display is opened.
  if (!open_display || !close_display || !root_window || !intern_atom || !create_window ||
      !destroy_window || !send_event)
    return false;
  ::Display* display = open_display(nullptr);
  if (!display) return false;

  ::Window root = root_window(display);
  Atom begin = intern_atom(display, "_NET_STARTUP_INFO_BEGIN", False);
  Atom more = intern_atom(display, "_NET_STARTUP_INFO", False);
  // The messages name a window of the sender's; it is never mapped.
  ::Window sender = create_window(display, root, -100, -100, 1, 1, 0, 0, 0);
  std::string text = startup_remove_message(id);
  text.push_back('\0');  // the receiver reads up to the zero byte
  // The message goes out in 20-byte events: a 45-byte text is sent at offsets 0, 20 and 40, the
  // first as _NET_STARTUP_INFO_BEGIN and the rest as _NET_STARTUP_INFO; the last carries 5 bytes
  // and zeros, because the event is value-initialised.
  for (std::size_t at = 0; at < text.size(); at += CHUNK) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = sender;
    event.xclient.message_type = at == 0 ? begin : more;
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, text.data() + at, std::min(CHUNK, text.size() - at));
    // Sent to the root window with PropertyChangeMask, so it reaches clients that select property
    // changes on the root.
    send_event(display, root, False, PropertyChangeMask, &event);
  }
  destroy_window(display, sender);
  close_display(display);  // flushes what is queued
  return true;
}

void set_startup_id(std::string id) { stored_id() = std::move(id); }
const std::string& startup_id() { return stored_id(); }

}  // namespace kavuno::plugins::single_instance
