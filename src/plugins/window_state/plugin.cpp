/*
 * Remembers each window's geometry across runs. Setup loads the records from the state file in the
 * config folder. Each new window is placed from its stored record, or its live geometry is
 * recorded when it has none. Moved and Resized events then update the in-memory map, a close
 * request refreshes that window's record, and the Exit run event refreshes every tracked window
 * and writes the file. The map is shared under mutex_, while tracked_ and the restore guard are
 * used on the main thread only.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "plugins/window_state/window_state.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"

namespace kavuno::plugins::window_state {
namespace {

namespace event = shell::window_event;

// Whether any corner of the stored rectangle lies on `m` (left and top edges inside).
bool on_monitor(const WindowState& s, const shell::Monitor& m) {
  // Right and bottom monitor edges are exclusive, and 64-bit sums keep position plus size from
  // overflowing: a monitor at x 0 and 1920 wide holds x 1919 but not 1920.
  auto inside = [&](std::int64_t x, std::int64_t y) {
    return x >= m.position.x && x < std::int64_t(m.position.x) + m.size.width &&
           y >= m.position.y && y < std::int64_t(m.position.y) + m.size.height;
  };
  // For example, x 100, y 50 and 800 by 600 give corners at x 100 and 900, y 50 and 650.
  std::int64_t left = s.x, top = s.y, right = left + s.width, bottom = top + s.height;
  return inside(left, top) || inside(right, top) || inside(left, bottom) || inside(right, bottom);
}

class WindowStatePlugin final : public shell::Plugin {
 public:
  explicit WindowStatePlugin(std::uint32_t flags) : flags_(flags) {}

  std::string_view name() const override { return "window-state"; }

  std::expected<void, std::string> setup(const shell::AppHandle& app) override {
    // Without an absolute config folder, file_ stays empty, nothing is loaded and the exit save
    // writes nothing, so setup never fails.
    if (auto dir = config_dir(app.context().config.identifier)) {
      file_ = *dir / STATE_FILE_NAME;
      states_ = load_window_states(*file_);
    }
    return {};
  }

  void on_window_created(const shell::AppHandle&, const shell::Window& window) override {
    // The guard is held until the window has been placed: the moves and resizes that the restore
    // causes arrive after it returns.
    restoring_->insert(window.label());
    (void)restore(window);
    {
      std::lock_guard lock(mutex_);
      // try_emplace leaves a record made by restore untouched and gives a window whose restore
      // failed early a default record.
      states_.try_emplace(window.label());
    }
    tracked_.insert(window.label());
    // The weak pointer lets the callback run harmlessly after the plug-in is gone.
    window.when_settled([weak = std::weak_ptr(restoring_), label = window.label()] {
      if (auto restoring = weak.lock()) restoring->erase(label);
    });
  }

  void on_event(const shell::AppHandle& app, const shell::RunEvent& run_event) override {
    if (auto* e = std::get_if<shell::run_event::WindowEvent>(&run_event)) {
      if (!tracked_.contains(e->label)) return;
      if (auto window = app.get_window(e->label)) track(*window, e->event);
    } else if (std::holds_alternative<shell::run_event::Exit>(run_event)) {
      save(app);
    }
  }

 private:
  bool has(std::uint32_t flag) const { return (flags_ & flag) != 0; }
  bool restoring(const shell::Window& window) const { return restoring_->contains(window.label()); }

  // Steps in order; the first failure ends the restore.
  std::expected<void, shell::ShellError> restore(const shell::Window& window) {
    std::optional<WindowState> stored;
    {
      std::lock_guard lock(mutex_);
      // A record equal to the default one counts as none, so the window's live geometry is
      // recorded instead.
      if (auto it = states_.find(window.label());
          it != states_.end() && it->second != WindowState{})
        stored = it->second;
    }
    if (!stored) return record_live(window);
    const WindowState& s = *stored;
    if (has(POSITION)) {
      auto monitors = window.available_monitors();
      if (!monitors) return std::unexpected(monitors.error());
      for (const auto& monitor : *monitors) {
        // With no monitor holding a corner, the window keeps the place it was built at.
        if (!on_monitor(s, monitor)) continue;
        // A maximized record uses prev_x and prev_y, the place held before its last recorded move.
        shell::PhysicalPosition at = s.maximized ? shell::PhysicalPosition{s.prev_x, s.prev_y}
                                                 : shell::PhysicalPosition{s.x, s.y};
        if (auto r = window.set_outer_position(at); !r) return r;
      }
    }
    if (has(SIZE))
      if (auto r = window.set_inner_size({s.width, s.height}); !r) return r;
    // Only a stored true maximizes, and a false record never unmaximizes; fullscreen below is set
    // either way.
    if (has(MAXIMIZED) && s.maximized)
      if (auto r = window.maximize(); !r) return r;
    if (has(FULLSCREEN))
      if (auto r = window.set_fullscreen(s.fullscreen); !r) return r;
    return {};
  }

  std::expected<void, shell::ShellError> record_live(const shell::Window& window) {
    // All four are queried before any check. Failed maximized or fullscreen queries count as
    // false, while a failed size or position records nothing and returns the error.
    auto size = window.inner_size();
    auto position = window.outer_position();
    auto maximized = window.is_maximized();
    auto fullscreen = window.is_fullscreen();
    if (!size) return std::unexpected(size.error());
    if (!position) return std::unexpected(position.error());
    WindowState s;
    s.width = size->width;
    s.height = size->height;
    s.x = position->x;
    s.y = position->y;
    s.maximized = maximized.value_or(false);
    s.fullscreen = fullscreen.value_or(false);
    std::lock_guard lock(mutex_);
    states_[window.label()] = s;
    return {};
  }

  void track(const shell::Window& window, const shell::WindowEvent& e) {
    if (auto* moved = std::get_if<event::Moved>(&e)) {
      if (restoring(window) || !has(POSITION) || window.is_minimized().value_or(false)) return;
      std::lock_guard lock(mutex_);
      WindowState& s = states_[window.label()];
      // A configure at the recorded place (the first one after a restore) is no move.
      if (moved->position == shell::PhysicalPosition{s.x, s.y}) return;
      // The old place becomes prev: a move from 100,50 to 0,0 leaves prev 100,50 and x,y 0,0.
      s.prev_x = s.x;
      s.prev_y = s.y;
      s.x = moved->position.x;
      s.y = moved->position.y;
    } else if (auto* resized = std::get_if<event::Resized>(&e)) {
      if (restoring(window) || !has(SIZE) || window.is_minimized().value_or(false)) return;
      // A window counts as maximized here only when it is also decorated and resizable; otherwise
      // its size is recorded even while maximized.
      bool maximized = window.is_decorated().value_or(false) &&
                       window.is_resizable().value_or(false) &&
                       window.is_maximized().value_or(false);
      if (maximized) return;
      std::lock_guard lock(mutex_);
      WindowState& s = states_[window.label()];
      s.width = resized->size.width;
      s.height = resized->size.height;
    } else if (std::holds_alternative<event::CloseRequested>(e)) {
      refresh(window);
    }
  }

  void refresh(const shell::Window& window) {
    // The window is queried before the lock is taken; a failed query counts as false or leaves its
    // fields unchanged.
    bool maximized = window.is_maximized().value_or(false);
    bool minimized = window.is_minimized().value_or(false);
    bool fullscreen = window.is_fullscreen().value_or(false);
    auto size = window.inner_size();
    auto position = window.outer_position();
    std::lock_guard lock(mutex_);
    WindowState& s = states_[window.label()];
    if (has(MAXIMIZED)) s.maximized = maximized;
    if (has(FULLSCREEN)) s.fullscreen = fullscreen;
    // The maximized and fullscreen flags follow the window even then, but the geometry keeps the
    // last normal size and place.
    if (maximized || minimized) return;
    if (has(SIZE) && size && size->width != 0 && size->height != 0) {
      s.width = size->width;
      s.height = size->height;
    }
    if (has(POSITION) && position) {
      s.x = position->x;
      s.y = position->y;
    }
  }

  void save(const shell::AppHandle& app) {
    // A window already closed keeps the record last stored for it.
    for (const auto& window : app.windows())
      if (tracked_.contains(window.label())) refresh(window);
    if (!file_) return;
    // The lock is held through the write, so the map cannot change while it is serialized.
    std::lock_guard lock(mutex_);
    (void)save_window_states(*file_, states_);  // nothing is reported
  }

  std::uint32_t flags_;
  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
  WindowStates states_;
  std::set<std::string> tracked_;  // main thread only
  // The restore guard: labels of windows being restored (main thread only).
  std::shared_ptr<std::set<std::string>> restoring_ = std::make_shared<std::set<std::string>>();
};

}  // namespace

// flags is StateFlags bits ORed together.
std::unique_ptr<shell::Plugin> init(std::uint32_t flags) {
  return std::make_unique<WindowStatePlugin>(flags);
}

}  // namespace kavuno::plugins::window_state
