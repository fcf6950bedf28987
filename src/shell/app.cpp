/*
 * Runs the application shell around one shared AppInner. Builder fills it, and build() initializes
 * the backend, sets up the built-in plug-ins, installs the menu, then sets up the program's
 * plug-ins. run_return hands control to the backend loop, which calls back into loop_started,
 * batch_done, window_event, menu_event and invoke. Every run event fans out through
 * AppHandle::dispatch to the built-in plug-ins, then the program's plug-ins, the handler and any
 * test observer. Window methods forward to WindowImpl on the main thread: from other threads,
 * setters are queued without waiting, while getters are queued and waited for through post and
 * drain_posted.
 */
#include "shell/app.hpp"

#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "shell/app_inner.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"
#include "shell/testing.hpp"

namespace kavuno::shell {

// ---------------------------------------------------------------- AppInner

void AppInner::post(std::function<void()> task) {
  {
    // The lock covers only the push; the backend is woken after it is released.
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  // With no backend, the task stays queued until some drain runs it.
  if (backend) backend->wake();
}

// Each task is run with the lock released, so it may post further tasks, and those run in the same
// drain; the loop ends only when the queue is found empty.
void AppInner::drain_posted() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// The setup hook runs once the loop has started, and its failure is fatal. Only then are Ready and
// Resumed dispatched, in that order.
void AppInner::loop_started() {
  if (setup_hook) {
    App app(shared_from_this());
    auto result = setup_hook(app);
    if (!result) {
      fatal(fmt::format("Failed to setup app: {}",
                        make_error(ShellError::Kind::Setup, {result.error()}).display()));
    }
  }
  handle().dispatch(run_event::Ready{});
  handle().dispatch(run_event::Resumed{});
}

void AppInner::batch_done() {
  // Once terminating is set by terminate or finish, no further MainEventsCleared events are sent.
  if (!terminating_) handle().dispatch(run_event::MainEventsCleared{});
}

void AppInner::window_event(const std::shared_ptr<WindowImpl>& window, const WindowEvent& event) {
  // Listeners may add listeners; iterate over a copy.
  auto listeners = window->listeners;
  for (auto& listener : listeners) listener(event);
  // The window's own listeners hear the event before the plug-ins and the handler do.
  handle().dispatch(run_event::WindowEvent{window->label(), event});
  // A destroyed window is dropped from the list. Removing the last one asks to exit with no code,
  // which becomes 0 unless a listener prevents it.
  if (std::holds_alternative<window_event::Destroyed>(event)) {
    bool none_left;
    {
      std::lock_guard lock(windows_mutex);
      std::erase(windows, window);
      none_left = windows.empty();
    }
    // This is called outside windows_mutex, so run-event listeners may look up windows.
    if (none_left) request_exit(std::nullopt);
  }
}

void AppInner::menu_event(const std::string& id) {
  MenuEvent event{id};
  auto app = handle();
  for (auto& listener : menu_listeners) listener(app, event);
  app.dispatch(run_event::MenuEvent{id});
}

void AppInner::terminate(int code) {
  // Only the first call counts: exit(3) followed by exit(5) ends with code 3.
  if (terminating_) return;
  terminating_ = true;
  exit_code_ = code;
  if (backend) backend->quit();
}

void AppInner::request_exit(std::optional<int> code) {
  run_event::ExitRequested event{code, {}};
  handle().dispatch(event);
  // Listeners may prevent the exit through the event's api. Otherwise the app terminates with the
  // given code, or 0 when none was given.
  if (!event.api.prevented()) terminate(code.value_or(0));
}

// Built-in plug-ins come first, each list in the order of registration; every new window gets
// these scripts.
std::vector<InitScript> AppInner::plugin_scripts() const {
  std::vector<InitScript> scripts;
  for (auto* list : {&builtin_plugins, &plugins})
    for (auto& plugin : *list)
      for (auto& script : plugin->init_scripts()) scripts.push_back(script);
  return scripts;
}

void AppInner::invoke(const InvokeRequest& request, const InvokeResolver& resolve) {
  // The origin and the authority's decision settle whether the call may run at all; a refused
  // route is answered with its error text.
  RequestOrigin origin = classify_origin(request.url);
  std::expected<CallRoute, std::string> route;
  {
    std::lock_guard lock(authority_mutex_);
    route = decide_call(context->authority, request.command, request.window_label,
                        request.webview_label, origin);
  }
  if (!route) return resolve(std::unexpected(route.error()));
  // The program registers no command handler of its own, so only plug-in commands can be taken.
  if (auto target = route->plugin) {
    auto app = handle();
    std::string command(target->command);
    // The first plug-in with the route's name whose on_command returns true has taken the call. A
    // route without a plug-in, or a call no plug-in takes, is answered as not found.
    for (auto* list : {&builtin_plugins, &plugins})
      for (auto& plugin : *list)
        if (plugin->name() == target->plugin && plugin->on_command(app, command, request, resolve))
          return;
  }
  resolve(std::unexpected(not_found_text(request.command)));
}

int AppInner::finish() {
  // The exit run event: plug-ins first, then the program's handler (dispatch keeps that order),
  // then the clean-up.
  terminating_ = true;
  // Exit is dispatched before any resource is released, so plug-ins such as the window-state store
  // can still use them.
  handle().dispatch(run_event::Exit{});
  std::vector<std::shared_ptr<void>> held;
  {
    std::lock_guard lock(resources_mutex);
    // The resources are swapped out under the lock and released outside it, newest first.
    held.swap(resources);
  }
  while (!held.empty()) held.pop_back();
  return exit_code_;
}

// ---------------------------------------------------------------- AppHandle

const Context& AppHandle::context() const { return *inner_->context; }
StateManager& AppHandle::states() const { return inner_->states; }

// The main thread is the one that called Builder::build.
bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == inner_->main_thread; }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(inner_->windows_mutex);
  // The first window with the label is returned; the lock keeps window_event from removing windows
  // during the search.
  for (auto& w : inner_->windows)
    if (w->label() == label) return Window(w);
  return std::nullopt;
}

// Returns a snapshot: later closes do not change the returned vector.
std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(inner_->windows_mutex);
  std::vector<Window> out;
  for (auto& w : inner_->windows) out.emplace_back(w);
  return out;
}

std::expected<Window, ShellError> AppHandle::build_window(WindowBuilder window,
                                                          WebviewBuilder webview) const {
  // The checks run in order: main thread, unused label, an injected test failure, then a backend.
  // The first one that fails is returned.
  if (!on_main_thread())
    return std::unexpected(
        make_error(ShellError::Kind::CreateWindow, {"windows are built on the main thread"}));
  if (get_window(window.label))
    return std::unexpected(make_error(ShellError::Kind::WindowLabelTaken, {window.label}));
  if (auto failure = testing::take_window_failure())
    return std::unexpected(make_error(ShellError::Kind::CreateWindow, {*failure}));
  if (!inner_->backend)
    return std::unexpected(make_error(ShellError::Kind::CreateWindow, {"no backend"}));
  // Visibility is read before the builder is moved away.
  bool visible = window.visible;
  auto made = inner_->backend->create_window(*this, std::move(window), std::move(webview),
                                             inner_->plugin_scripts());
  if (!made) return std::unexpected(made.error());
  auto impl = *made;
  impl->app = inner_;
  {
    std::lock_guard lock(inner_->windows_mutex);
    inner_->windows.push_back(impl);
  }
  Window handle(impl);
  // Plug-ins see the window before it is shown, so a restored place and size apply before the
  // first show.
  for (auto* list : {&inner_->builtin_plugins, &inner_->plugins})
    for (auto& plugin : *list) plugin->on_window_created(*this, handle);
  if (visible) (void)impl->show();
  return handle;
}

std::expected<void, ShellError> AppHandle::run_on_main_thread(std::function<void()> task) const {
  // On the main thread the task runs synchronously. From another thread it is only queued, and
  // success is reported before it runs.
  if (on_main_thread()) {
    task();
    return {};
  }
  inner_->post(std::move(task));
  return {};
}

void AppHandle::exit(int code) const {
  // The captured shared pointer keeps AppInner alive until the queued task has run.
  auto inner = inner_;
  (void)run_on_main_thread([inner, code] { inner->terminate(code); });
}

void AppHandle::request_exit(int code) const {
  auto inner = inner_;
  (void)run_on_main_thread([inner, code] { inner->request_exit(code); });
}

void AppHandle::add_resource(std::shared_ptr<void> resource) const {
  std::lock_guard lock(inner_->resources_mutex);
  // Held resources are released in finish, after the Exit event.
  inner_->resources.push_back(std::move(resource));
}

void AppHandle::dispatch(const RunEvent& event) const {
  // The order is built-in plug-ins, program plug-ins, the program's handler, then the test
  // observer.
  for (auto* list : {&inner_->builtin_plugins, &inner_->plugins})
    for (auto& plugin : *list) plugin->on_event(*this, event);
  if (inner_->handler) inner_->handler(*this, event);
  if (auto* obs = testing::observer(); obs && obs->on_event) obs->on_event(*this, event);
}

// ---------------------------------------------------------------- App

int App::run_return(RunEventHandler handler) {
  auto& inner = handle_.inner();
  inner->handler = std::move(handler);
  // finish runs once run_loop returns: it dispatches Exit and gives the exit code.
  inner->backend->run_loop(handle_);
  return inner->finish();
}

void App::run(RunEventHandler handler) {
  int code = run_return(std::move(handler));
  // All C streams are flushed because std::_Exit skips atexit handlers and static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}

// ---------------------------------------------------------------- Builder

namespace {

// The shell's own window commands, for the drag script and the title band.
class WindowPlugin final : public Plugin {
 public:
  // Handles the shell's window commands on behalf of the calling window.
  std::string_view name() const override { return "window"; }
  bool on_command(const AppHandle& app, const std::string& command, const InvokeRequest& request,
                  const InvokeResolver& resolve) override {
    auto window = app.get_window(request.window_label);
    // A missing window is answered for any command, known or not, and the call counts as taken.
    if (!window) {
      resolve(std::unexpected(std::string("window not found")));
      return true;
    }
    // Success resolves with JSON null and failure with the error's display text. Setters called
    // off the main thread report success before their action runs.
    auto answer = [&](std::expected<void, ShellError> r) {
      if (r)
        resolve(nlohmann::json(nullptr));
      else
        resolve(std::unexpected(r.error().display()));
    };
    auto answer_bool = [&](std::expected<bool, ShellError> r) {
      if (r)
        resolve(nlohmann::json(*r));
      else
        resolve(std::unexpected(r.error().display()));
    };
    if (command == "start_dragging") return answer(window->start_dragging()), true;
    if (command == "internal_toggle_maximize") return answer(window->toggle_maximize()), true;
    if (command == "minimize") return answer(window->minimize()), true;
    if (command == "maximize") return answer(window->maximize()), true;
    if (command == "unmaximize") return answer(window->unmaximize()), true;
    if (command == "close") return answer(window->close()), true;
    if (command == "show") return answer(window->show()), true;
    if (command == "hide") return answer(window->hide()), true;
    if (command == "is_maximized") return answer_bool(window->is_maximized()), true;
    if (command == "is_minimized") return answer_bool(window->is_minimized()), true;
    if (command == "is_visible") return answer_bool(window->is_visible()), true;
    // An unknown command returns false, so invoke answers it as not found.
    return false;
  }
};

}  // namespace

Builder::Builder() : inner_(std::make_shared<AppInner>()) {
  // The window plug-in is installed as a built-in at construction, ahead of every program plug-in.
  inner_->builtin_plugins.push_back(std::make_unique<WindowPlugin>());
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::menu(MenuBuilderFn builder) {
  inner_->menu_builder = std::move(builder);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventListener listener) {
  inner_->menu_listeners.push_back(std::move(listener));
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  inner_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  inner_->setup_hook = std::move(hook);
  return *this;
}
StateManager& Builder::states() { return inner_->states; }

std::expected<App, ShellError> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  auto inner = inner_;
  // Records the main thread that later decides whether window calls run at once or are queued.
  inner->main_thread = std::this_thread::get_id();
  inner->context = std::make_shared<Context>(std::move(context));
  inner->backend = std::move(backend);
  AppHandle app(inner);
  // The backend is initialized before any plug-in setup, so setup may rely on it.
  if (auto r = inner->backend->init(app); !r) return std::unexpected(r.error());
  auto set_up = [&](Plugin& plugin) -> std::expected<void, ShellError> {
    // A plug-in's failure is wrapped with its name. The first failure stops the build, and later
    // plug-ins are not set up.
    if (auto r = plugin.setup(app); !r)
      return std::unexpected(make_error(ShellError::Kind::PluginInitialization,
                                        {std::string(plugin.name()), r.error()}));
    return {};
  };
  for (auto& plugin : inner->builtin_plugins)
    if (auto r = set_up(*plugin); !r) return std::unexpected(r.error());
  if (inner->menu_builder) {
    auto menu = inner->menu_builder(app);
    if (!menu) return std::unexpected(menu.error());
    if (auto r = inner->backend->install_menu(app, *menu); !r) return std::unexpected(r.error());
  }
  for (auto& plugin : inner->plugins)
    if (auto r = set_up(*plugin); !r) return std::unexpected(r.error());
  if (auto* obs = testing::observer(); obs && obs->on_built) obs->on_built(app);
  return App(inner);
}

// ---------------------------------------------------------------- Window

namespace {

std::shared_ptr<AppInner> owner(const std::shared_ptr<WindowImpl>& impl) {
  // Gives null once the app has been destroyed.
  return impl->app.lock();
}

bool main_thread_of(const std::shared_ptr<AppInner>& app) {
  // With no app left there is no queue, so the call runs at once on the caller's thread.
  return !app || std::this_thread::get_id() == app->main_thread;
}

// A setter: at once on the main thread, else queued without waiting.
std::expected<void, ShellError> set(
    const std::shared_ptr<WindowImpl>& impl,
    std::function<std::expected<void, ShellError>(WindowImpl&)> op) {
  auto app = owner(impl);
  if (main_thread_of(app)) return op(*impl);
  // The queued operation's result is discarded, and the caller gets success at once.
  app->post([impl, op = std::move(op)] { (void)op(*impl); });
  return {};
}

// A getter: at once on the main thread, else asked of the main thread and waited for.
template <class T>
std::expected<T, ShellError> get(const std::shared_ptr<WindowImpl>& impl,
                                 std::function<T(WindowImpl&)> op) {
  auto app = owner(impl);
  if (main_thread_of(app)) return op(*impl);
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The caller blocks on the future until the main thread drains the queue and runs the operation.
  app->post([impl, op = std::move(op), promise] { promise->set_value(op(*impl)); });
  return future.get();
}

}  // namespace

const std::string& Window::label() const { return impl_->label(); }

// Each setter defined here forwards to the WindowImpl method of the same name through set.
#define KAVUNO_SETTER(name)                                    \
  std::expected<void, ShellError> Window::name() const {       \
    return set(impl_, [](WindowImpl& w) { return w.name(); }); \
  }
KAVUNO_SETTER(show)
KAVUNO_SETTER(hide)
KAVUNO_SETTER(minimize)
KAVUNO_SETTER(unminimize)
KAVUNO_SETTER(maximize)
KAVUNO_SETTER(unmaximize)
KAVUNO_SETTER(set_focus)
KAVUNO_SETTER(close)
KAVUNO_SETTER(start_dragging)
KAVUNO_SETTER(reload)
#undef KAVUNO_SETTER

std::expected<void, ShellError> Window::toggle_maximize() const {
  return set(impl_, [](WindowImpl& w) -> std::expected<void, ShellError> {
    // A window that is not resizable is left as it is, and success is reported.
    if (!w.is_resizable()) return {};
    return w.is_maximized() ? w.unmaximize() : w.maximize();
  });
}
std::expected<void, ShellError> Window::set_fullscreen(bool fullscreen) const {
  return set(impl_, [fullscreen](WindowImpl& w) { return w.set_fullscreen(fullscreen); });
}
std::expected<void, ShellError> Window::set_inner_size(PhysicalSize size) const {
  return set(impl_, [size](WindowImpl& w) { return w.set_inner_size(size); });
}
std::expected<void, ShellError> Window::set_outer_position(PhysicalPosition position) const {
  return set(impl_, [position](WindowImpl& w) { return w.set_outer_position(position); });
}
std::expected<void, ShellError> Window::navigate(const base::Url& url) const {
  return set(impl_, [url](WindowImpl& w) { return w.navigate(url); });
}

// Each getter defined here forwards through get, so a call from another thread waits for the main
// thread.
#define KAVUNO_GETTER(type, name)                                    \
  std::expected<type, ShellError> Window::name() const {             \
    return get<type>(impl_, [](WindowImpl& w) { return w.name(); }); \
  }
KAVUNO_GETTER(bool, is_visible)
KAVUNO_GETTER(bool, is_minimized)
KAVUNO_GETTER(bool, is_maximized)
KAVUNO_GETTER(bool, is_fullscreen)
KAVUNO_GETTER(bool, is_decorated)
KAVUNO_GETTER(bool, is_resizable)
KAVUNO_GETTER(PhysicalSize, inner_size)
KAVUNO_GETTER(PhysicalPosition, outer_position)
KAVUNO_GETTER(double, scale_factor)
KAVUNO_GETTER(std::vector<Monitor>, available_monitors)
KAVUNO_GETTER(std::string, title)
#undef KAVUNO_GETTER

std::expected<base::Url, ShellError> Window::url() const {
  // The getter wraps WindowImpl's own expected, so both the queued call's error and url()'s own
  // error come out as one.
  auto r = get<std::expected<base::Url, ShellError>>(impl_, [](WindowImpl& w) { return w.url(); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

void Window::on_window_event(WindowEventListener listener) const {
  auto impl = impl_;
  (void)set(impl_, [impl, listener = std::move(listener)](WindowImpl&) {
    impl->listeners.push_back(listener);
    return std::expected<void, ShellError>{};
  });
}

void Window::when_settled(std::function<void()> done) const {
  (void)set(impl_, [done = std::move(done)](WindowImpl& w) {
    // WindowImpl keeps the callback; the window-state plug-in uses it to release its restore
    // guard.
    w.when_settled(done);
    return std::expected<void, ShellError>{};
  });
}

void Window::evaluate_script(
    std::string script, std::function<void(std::expected<std::string, std::string>)> done) const {
  auto impl = impl_;
  (void)set(impl_, [script = std::move(script), done = std::move(done)](WindowImpl& w) {
    w.evaluate_script(script, done);
    return std::expected<void, ShellError>{};
  });
}

}  // namespace kavuno::shell
