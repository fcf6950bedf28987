// Window events, web-view events and run events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/url.hpp"

namespace kavuno::shell {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// The answer slot of a close request: a listener that calls prevent_close() keeps the window.
class CloseRequestApi {
 public:
  CloseRequestApi() : prevented_(std::make_shared<bool>(false)) {}
  void prevent_close() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};

namespace window_event {
struct CloseRequested {
  CloseRequestApi api;
};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct Moved {
  PhysicalPosition position;  // outer position
};
struct Resized {
  PhysicalSize size;  // inner size
};
struct ScaleFactorChanged {
  double scale_factor = 1;
};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::CloseRequested, window_event::Destroyed, window_event::Focused,
                 window_event::Moved, window_event::Resized, window_event::ScaleFactorChanged>;

// Drag and drop over a web view.
struct DragDropEvent {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Enter;
  std::vector<std::string> paths;
  PhysicalPosition position;
};

// The page-load event of the main frame: Started when a navigation commits, Finished when loaded.
struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind = Kind::Started;
  base::Url url;
};
inline const char* to_string(PageLoadEvent::Kind kind) {
  return kind == PageLoadEvent::Kind::Started ? "Started" : "Finished";
}

// What a page asked for when it requested a new window.
struct NewWindowFeatures {
  std::optional<PhysicalSize> size;
  std::optional<PhysicalPosition> position;
};

class Window;

// The answer to a new-window request.
struct NewWindowResponse {
  enum class Kind { Allow, Create, Deny };
  Kind kind = Kind::Deny;
  std::shared_ptr<Window> window;  // Create only: the window to load the request in

  static NewWindowResponse allow() { return {Kind::Allow, nullptr}; }
  static NewWindowResponse deny() { return {Kind::Deny, nullptr}; }
};

// The answer slot of an exit request.
class ExitRequestApi {
 public:
  ExitRequestApi() : prevented_(std::make_shared<bool>(false)) {}
  void prevent_exit() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};

namespace run_event {
struct Ready {};
struct Resumed {};
struct MainEventsCleared {};
struct WindowEvent {
  std::string label;
  shell::WindowEvent event;
};
struct WebviewEvent {
  std::string label;
  DragDropEvent event;
};
struct MenuEvent {
  std::string id;
};
struct Opened {
  std::vector<base::Url> urls;
};
struct Reopen {
  bool has_visible_windows = false;
};
struct ExitRequested {
  std::optional<int> code;
  ExitRequestApi api;
};
struct Exit {};
}  // namespace run_event

using RunEvent =
    std::variant<run_event::Ready, run_event::Resumed, run_event::MainEventsCleared,
                 run_event::WindowEvent, run_event::WebviewEvent, run_event::MenuEvent,
                 run_event::Opened, run_event::Reopen, run_event::ExitRequested, run_event::Exit>;

}  // namespace kavuno::shell
