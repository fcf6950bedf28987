/*
 * Starts the program. run registers the menu, plugins, the managed PendingUpdate and the setup
 * handler on a builder. It then builds the shell context on a dedicated thread with its own stack
 * size. Finally it builds the app and runs it with run_event_handler. The testing startup seams
 * can replace the context builder, inject a thread start error and adjust the builder before
 * build; when they are empty, the normal paths run. A failed context build ends the process with
 * the fatal exit status.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/context.hpp"
#include "lib/handlers.hpp"
#include "lib/menu.hpp"
#include "lib/pending_update.hpp"
#include "plugins/opener/opener.hpp"
#include "plugins/single_instance/single_instance.hpp"
#include "plugins/updater/plugin.hpp"
#include "plugins/window_state/window_state.hpp"
#include "shell/fatal.hpp"

namespace kavuno_desktop_lib {

namespace shell = kavuno::shell;

namespace {

namespace window_state = kavuno::plugins::window_state;

// Size, position, maximised and full screen; never visibility or decorations.
constexpr std::uint32_t WINDOW_STATE_FLAGS = window_state::SIZE | window_state::POSITION |
                                             window_state::MAXIMIZED | window_state::FULLSCREEN;
// Pins the flag set at compile time, so changing which window attributes are saved breaks the
// build.
static_assert(WINDOW_STATE_FLAGS == 39);

// Only a few errno codes get a named kind; every other code is "Uncategorized".
const char* errno_kind(int code) {
  switch (code) {
    case EAGAIN:
      return "WouldBlock";
    case ENOMEM:
      return "OutOfMemory";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case EINVAL:
      return "InvalidInput";
    default:
      return "Uncategorized";
  }
}

// A system error in its diagnostic form: code, kind and text.
std::string os_error(int code) {
  // The message is strerror's text for the code, and the code is printed as its numeric value.
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, errno_kind(code),
                     std::strerror(code));
}

// Shared with the context thread; it is read only after the join, so it needs no lock.
struct ContextJob {
  std::function<shell::Context()> build;
  std::optional<shell::Context> context;
  bool failed = false;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  shell::set_thread_name("kavuno-context");
  pthread_setname_np(pthread_self(), "kavuno-context");
  try {
    // The catcher spans only the build call; the catch clauses below mark the job failed both for
    // fatal and for ordinary exceptions.
    shell::FatalCatcher catcher;
    job->context.emplace(job->build());
  } catch (const shell::FatalUnwind&) {
    job->failed = true;  // reported by fatal on this thread
  } catch (const std::exception& e) {
    shell::write_fatal_report(e.what());
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

shell::Context create_context_on_thread(std::function<shell::Context()> build) {
  ContextJob job{std::move(build), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  // A nonzero seam error skips pthread_create and takes the fatal path with that code.
  int error = testing::startup_seams().thread_start_error;
  if (error == 0) error = pthread_create(&thread, &attr, context_thread, &job);
  // The attributes are destroyed whether or not creation succeeded.
  pthread_attr_destroy(&attr);
  if (error != 0)
    shell::fatal(fmt::format("unable to create thread with 8MiB stack: {}", os_error(error)));
  // The caller blocks until the context thread has finished.
  pthread_join(thread, nullptr);
  // _Exit skips atexit handlers and destructors; the failure line is flushed first so it is not
  // lost.
  if (job.failed || !job.context) {
    std::string line = std::string(CONTEXT_FAILURE_LINE) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(shell::FATAL_EXIT_STATUS);
  }
  return std::move(*job.context);
}

void run() {
  shell::Builder builder;
  builder.menu(menu);
  builder.on_menu_event(on_menu_event);
  builder.plugin(kavuno::plugins::single_instance::init(single_instance_callback));
  builder.plugin(kavuno::plugins::opener::init());
  builder.plugin(kavuno::plugins::updater::create_plugin());
  // Registered as managed state so install_pending_update can reach it through app.state.
  builder.manage(PendingUpdate{});
  builder.plugin(kavuno::plugins::window_state::init(WINDOW_STATE_FLAGS));
  builder.setup(setup_handler);

  // The seam builder, when set, replaces build_context for the whole startup.
  auto build = testing::startup_seams().build_context
                   ? testing::startup_seams().build_context
                   : std::function<shell::Context(shell::AssetTable)>(
                         [](shell::AssetTable assets) { return build_context(std::move(assets)); });
  // The asset table is moved into the thread's lambda, which is mutable so it can move the table
  // into build.
  shell::Context context = create_context_on_thread(
      [build, assets = asset_table()]() mutable { return build(std::move(assets)); });

  // before_build runs after the context exists and is the last chance to change the builder.
  if (testing::startup_seams().before_build) testing::startup_seams().before_build(builder);
  auto app = builder.build(std::move(context));
  if (!app)
    shell::fatal(fmt::format("로미네 데스크톱을 띄우지 못했다: {}", app.error().diagnostic()));
  // run_event_handler receives every run event, including the exit that installs a pending update.
  app->run(run_event_handler);
}

}  // namespace kavuno_desktop_lib
