// The order of build application, of run events and of the exit sequence, and posting to the
// event loop, on a small loop of the test's own in place of GTK.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "shell/app_inner.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"

namespace kavuno::shell {
namespace {

using Log = std::vector<std::string>;

// A headless event loop: runs posted tasks in batches until quit.
class LoopBackend final : public Backend {
 public:
  explicit LoopBackend(Log& log) : log_(log) {}
  // Called inside run_loop after loop_started(), so by then the app has sent Ready and posting to
  // the loop works.
  std::function<void(const AppHandle&)> on_started;  // runs on the loop after Ready

  std::expected<void, ShellError> init(const AppHandle&) override {
    log_.push_back("backend init");
    return {};
  }
  std::expected<void, ShellError> install_menu(const AppHandle&, const Menu& menu) override {
    log_.push_back("install menu " + std::to_string(menu.submenus.size()));
    return {};
  }
  std::expected<std::shared_ptr<WindowImpl>, ShellError> create_window(
      const AppHandle&, WindowBuilder, WebviewBuilder, std::vector<InitScript>) override {
    // Creating a window always fails here, so these tests can't open windows.
    return std::unexpected(make_error(ShellError::Kind::CreateWindow, {"headless"}));
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  // Each pass waits for a wake or a quit, then drains the posted tasks, then checks quit. Because
  // draining comes before the quit check, a task posted just before quit() still runs.
  void run_loop(const AppHandle& app) override {
    app.inner()->loop_started();
    if (on_started) on_started(app);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return woken_ || quit_; });
        // Cleared before draining, so a wake that arrives during the drain starts another pass
        // instead of being lost.
        woken_ = false;
      }
      app.inner()->drain_posted();
      std::lock_guard lock(mutex_);
      if (quit_) return;
    }
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  Log& log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false, quit_ = false;
};

// The table must follow the order of RunEvent's alternatives, because it is indexed by e.index().
const char* event_name(const RunEvent& e) {
  static constexpr const char* names[] = {
      "Ready",  "Resumed", "MainEventsCleared", "Window", "Webview", "Menu",
      "Opened", "Reopen",  "ExitRequested",     "Exit"};
  return names[e.index()];
}

class Recorder final : public Plugin {
 public:
  Recorder(std::string name, Log& log, std::optional<std::string> fail = std::nullopt)
      : name_(std::move(name)), log_(log), fail_(std::move(fail)) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> setup(const AppHandle&) override {
    log_.push_back("setup " + name_);
    if (fail_) return std::unexpected(*fail_);
    return {};
  }
  void on_event(const AppHandle&, const RunEvent& e) override {
    log_.push_back(name_ + " " + event_name(e));
  }

 private:
  std::string name_;
  Log& log_;
  std::optional<std::string> fail_;
};

// Releasing it records the clean-up.
struct Resource {
  Log* log;
  ~Resource() { log->push_back("clean-up"); }
};

// Build order: the backend is initialised, then the menu builder runs, then the menu is installed.
// The count printed is 1 because the menu has one submenu. Plug-in setups run last, in the order
// the plug-ins were added.
TEST(BuildApplication, MenuThenPluginsInRegistrationOrder) {
  Log log;
  Builder builder;
  builder.menu([&](const AppHandle&) -> std::expected<Menu, ShellError> {
    log.push_back("menu builder");
    return Menu{{Submenu{"로미네", true, {}}}};
  });
  builder.plugin(std::make_unique<Recorder>("first", log));
  builder.plugin(std::make_unique<Recorder>("second", log));
  auto app = builder.build(Context{}, std::make_unique<LoopBackend>(log));
  ASSERT_TRUE(app);
  EXPECT_EQ(log,
            (Log{"backend init", "menu builder", "install menu 1", "setup first", "setup second"}));
}

// Setup stops at the first plug-in that fails, so "never" gets no setup call. The error names that
// plug-in and its message.
TEST(BuildApplication, FirstSetUpErrorFailsTheBuild) {
  Log log;
  Builder builder;
  builder.plugin(std::make_unique<Recorder>("guard", log));
  builder.plugin(std::make_unique<Recorder>("updater", log, "endpoint must use https"));
  builder.plugin(std::make_unique<Recorder>("never", log));
  auto app = builder.build(Context{}, std::make_unique<LoopBackend>(log));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().diagnostic(),
            "PluginInitialization(\"updater\", \"endpoint must use https\")");
  EXPECT_EQ(log, (Log{"backend init", "setup guard", "setup updater"}));
}

// A failing menu builder fails the build, and its error kind and text pass through unchanged into
// the diagnostic.
TEST(BuildApplication, MenuBuilderErrorFailsTheBuild) {
  Log log;
  Builder builder;
  builder.menu([](const AppHandle&) -> std::expected<Menu, ShellError> {
    return std::unexpected(make_error(ShellError::Kind::Menu, {"bad accelerator"}));
  });
  builder.plugin(std::make_unique<Recorder>("never", log));
  auto app = builder.build(Context{}, std::make_unique<LoopBackend>(log));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().diagnostic(), "Menu(\"bad accelerator\")");
}

// The setup hook runs in run_return, not in build. Each event reaches the plug-ins in registration
// order and then the handler. exit(3) from on_started makes Exit follow Resumed. The resource
// added by the hook is released only after the Exit event.
TEST(RunEvents, SetupFirstThenPluginsBeforeTheHandlerAndCleanUpLast) {
  Log log;
  auto backend = std::make_unique<LoopBackend>(log);
  backend->on_started = [](const AppHandle& app) { app.exit(3); };
  Builder builder;
  builder.plugin(std::make_unique<Recorder>("a", log));
  builder.plugin(std::make_unique<Recorder>("b", log));
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    log.push_back("setup hook");
    app.handle().add_resource(std::make_shared<Resource>(&log));
    return {};
  });
  auto app = builder.build(Context{}, std::move(backend));
  ASSERT_TRUE(app);
  // Cleared so that only entries made while running are compared.
  log.clear();
  int code = app->run_return([&](const AppHandle&, const RunEvent& e) {
    log.push_back(std::string("handler ") + event_name(e));
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(log, (Log{"setup hook", "a Ready", "b Ready", "handler Ready", "a Resumed", "b Resumed",
                      "handler Resumed", "a Exit", "b Exit", "handler Exit", "clean-up"}));
}

// With prevent false, the request for code 4 goes ahead and the run returns 4. With prevent true,
// the request is dropped and the later exit(0) gives 0.
TEST(RunEvents, ExitRequestGoesAheadUnlessPrevented) {
  for (bool prevent : {false, true}) {
    Log log;
    auto backend = std::make_unique<LoopBackend>(log);
    backend->on_started = [](const AppHandle& app) {
      app.request_exit(4);
      app.exit(0);  // ends the loop either way
    };
    Builder builder;
    auto app = builder.build(Context{}, std::move(backend));
    ASSERT_TRUE(app);
    int code = app->run_return([&](const AppHandle&, const RunEvent& e) {
      if (auto* r = std::get_if<run_event::ExitRequested>(&e)) {
        EXPECT_EQ(r->code, 4);
        if (prevent) r->api.prevent_exit();
      }
    });
    EXPECT_EQ(code, prevent ? 0 : 4);
  }
}

// A failing setup hook ends the process with code 101 and prints the hook's error after a fixed
// prefix.
TEST(RunEventsDeathTest, FailingSetupHookIsFatal) {
  Log log;
  Builder builder;
  builder.setup([](App&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("failed to create window: no display"));
  });
  auto app = builder.build(Context{}, std::make_unique<LoopBackend>(log));
  ASSERT_TRUE(app);
  EXPECT_EXIT(app->run_return({}), ::testing::ExitedWithCode(101),
              "Failed to setup app: error encountered during setup hook: failed to create "
              "window: no display\n");
}

// Posting from the loop thread runs the task at once. Each worker posts 2000 tasks, and the test
// then checks that each worker's tasks ran complete and in the order posted.
TEST(PostToEventLoop, MainThreadRunsAtOnceOtherThreadsInOrder) {
  Log log;
  auto backend = std::make_unique<LoopBackend>(log);
  constexpr int THREADS = 4, EACH = 2000;
  std::vector<std::vector<int>> seen(THREADS);
  bool ran_at_once = false;
  backend->on_started = [&](const AppHandle& app) {
    (void)app.run_on_main_thread([&] { ran_at_once = true; });
    EXPECT_TRUE(ran_at_once);
    std::vector<std::thread> threads;
    // Shared by owner because the detached threads outlive this lambda. The thread that brings it
    // to zero has seen every other thread finish posting, so its exit task is queued behind all
    // the others.
    auto remaining = std::make_shared<std::atomic<int>>(THREADS);
    for (int t = 0; t < THREADS; ++t) {
      // The handle is captured by value, so each thread keeps its own copy after on_started
      // returns.
      threads.emplace_back([&, t, app, remaining] {
        for (int i = 0; i < EACH; ++i)
          ASSERT_TRUE(app.run_on_main_thread([&, t, i] { seen[t].push_back(i); }));
        // The last thread to finish posts the end after all of its own tasks.
        if (--*remaining == 0) (void)app.run_on_main_thread([app] { app.exit(0); });
      });
    }
    // Detached because on_started must return for the loop to start draining; joining here would
    // stop the loop while the threads wait on it.
    for (auto& th : threads) th.detach();
  };
  Builder builder;
  auto app = builder.build(Context{}, std::move(backend));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run_return({}), 0);
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(EACH)) << t;
    for (int i = 0; i < EACH; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// Answers "ping" only; any other command is not its own.
class Pinger final : public Plugin {
 public:
  std::string_view name() const override { return "probe"; }
  bool on_command(const AppHandle&, const std::string& command, const InvokeRequest&,
                  const InvokeResolver& resolve) override {
    // Returning false tells the router that the command isn't this plug-in's.
    if (command != "ping") return false;
    resolve(nlohmann::json("pong"));
    return true;
  }
};

// A call is decided by the context's authority and then routed: the granted command reaches its
// plug-in, a granted command no plug-in knows is not found, and refusals name the whole command.
TEST(Invoke, DecidedByTheContextAuthorityThenRoutedToThePlugin) {
  Context context;
  ResolvedGrants grants;
  // Each of the three commands is granted only to the window labelled "main".
  for (const char* command : {"plugin:probe|ping", "plugin:probe|pang", "plugin:nobody|x"}) {
    Grant local;
    local.windows.push_back(*LabelPattern::compile("main"));
    grants.allowed[command].push_back(std::move(local));
  }
  context.authority = CommandAuthority({}, std::move(grants));
  Log log;
  Builder builder;
  builder.plugin(std::make_unique<Pinger>());
  auto app = builder.build(std::move(context), std::make_unique<LoopBackend>(log));
  ASSERT_TRUE(app);

  struct Case {
    const char* command;
    const char* page;
    InvokeResult answer;
  };
  // "probe|pang" is granted, but Pinger declines it, so the call ends as not found. "nobody|x" has
  // no plug-in at all. In both cases the not-found message names only the part after "|".
  // "probe|pong" has no grant, so it is refused, and the refusal names the full command.
  // "shell_version" is not found from the asset origin and refused from the web page.
  const Case cases[] = {
      {"plugin:probe|ping", "kavuno://localhost/index.html", nlohmann::json("pong")},
      {"plugin:probe|ping", "https://example.test/",
       std::unexpected("Command plugin:probe|ping not allowed by "
                       "ACL")},
      {"plugin:probe|pang", "kavuno://localhost/", std::unexpected("Command pang not found")},
      {"plugin:nobody|x", "kavuno://localhost/", std::unexpected("Command x not found")},
      {"plugin:probe|pong", "kavuno://localhost/",
       std::unexpected("Command plugin:probe|pong not allowed by ACL")},
      {"shell_version", "kavuno://localhost/", std::unexpected("Command shell_version not found")},
      {"shell_version", "https://example.test/",
       std::unexpected("Command shell_version not allowed by ACL")},
  };
  for (const auto& c : cases) {
    std::vector<InvokeResult> answers;
    app->handle().inner()->invoke(InvokeRequest{c.command, nlohmann::json::object(),
                                                *base::parse_url(c.page), "main", "main"},
                                  [&](InvokeResult r) { answers.push_back(std::move(r)); });
    // Each call must be answered exactly once, and before invoke returns, since the answers are
    // read right after.
    ASSERT_EQ(answers.size(), 1u) << c.command;
    EXPECT_EQ(answers[0], c.answer) << c.command << " from " << c.page;
  }
}

TEST(Invoke, BridgeMessagesAreBoundedInSizeAndDepth) {
  // Exactly MAX_MESSAGE_DEPTH nested arrays are accepted. One more level of wrapping is rejected.
  std::string deep(MAX_MESSAGE_DEPTH, '[');
  deep += std::string(MAX_MESSAGE_DEPTH, ']');
  EXPECT_TRUE(parse_bounded_json(deep));
  EXPECT_FALSE(parse_bounded_json("[" + deep + "]"));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(parse_bounded_json("{\"a\":\"\\\"" + std::string(100, '[') + "\"}"));
  // Two quotes plus MAX_MESSAGE_BYTES - 2 letters make exactly MAX_MESSAGE_BYTES bytes, which is
  // accepted. A single extra byte, even whitespace, is rejected.
  std::string longest = "\"" + std::string(MAX_MESSAGE_BYTES - 2, 'x') + "\"";
  EXPECT_TRUE(parse_bounded_json(longest));
  EXPECT_FALSE(parse_bounded_json(longest + " "));
  // Valid size and depth are not enough: incomplete JSON is still rejected.
  EXPECT_FALSE(parse_bounded_json("{\"cmd\":"));
}

}  // namespace
}  // namespace kavuno::shell
