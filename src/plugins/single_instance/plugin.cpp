// The guard's set-up: hand over to a running instance, or become it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "plugins/single_instance/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/runtime.hpp"

namespace kavuno::plugins::single_instance {

namespace log = base::log;

namespace testing {
namespace {
// A function-local static, so a folder set through testing::set_socket_folder is the one setup
// reads; the default ends in '/' as instance_paths is given it.
std::string& socket_folder() {
  static std::string folder = "/tmp/";
  return folder;
}
// Empty until a test sets it; the launch handler checks it for each launch, so setting it later
// affects only later launches.
std::function<void(const Launch&)>& launch_observer() {
  static std::function<void(const Launch&)> observer;
  return observer;
}
}  // namespace
void set_socket_folder(std::string folder) { socket_folder() = std::move(folder); }
void set_launch_observer(std::function<void(const Launch&)> observer) {
  launch_observer() = std::move(observer);
}
}  // namespace testing

namespace {

constexpr const char* LOG_FILE = "src/plugins/single_instance/plugin.cpp";

// Released with the application's resources at exit: deletes the socket file this instance
// bound, never one that another instance has bound at that path since.
struct InstanceLock {
  std::string path;
  std::shared_ptr<Listener> listener;
  ~InstanceLock() {
    if (listener && still_bound(*listener, path)) (void)::unlink(path.c_str());
  }
};

class SingleInstancePlugin final : public shell::Plugin {
 public:
  explicit SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, std::string> setup(const shell::AppHandle& app) override {
    auto paths = instance_paths(app.context().config.identifier, testing::socket_folder());
    // The handler gets its own copy of the callback and of `app`, so it does not reach back
    // through `this`.
    auto callback = callback_;
    auto claim = claim_instance(shell::runtime::io_context(), paths, this_launch(),
                                [app, callback](const Launch& launch) {
                                  // Runs for each handed-over launch, observer first, then the
                                  // plugin's callback with the launch's arguments and working
                                  // directory.
                                  if (auto& observer = testing::launch_observer()) observer(launch);
                                  callback(app, launch.args, launch.working_dir);
                                });
    switch (claim.outcome) {
      // This launch handed over: the desktop's startup sequence is ended (its result ignored),
      // every stdio stream is flushed because std::_Exit skips that, and the process leaves with
      // status 0 without running destructors.
      case Notified::Sent:
        (void)complete_startup_sequence(startup_id());
        std::fflush(nullptr);
        std::_Exit(0);
      // A bound socket is tied to the app's resources so it is unlinked at exit; when binding
      // failed the app still starts, only warning, and setup reports success.
      case Notified::BecomeInstance:
        if (claim.listener) {
          app.add_resource(std::make_shared<InstanceLock>(claim.path, claim.listener));
          return {};
        }
        log::record(log::Level::Warn, "kavuno_single_instance", "kavuno_single_instance", LOG_FILE,
                    __LINE__, "cannot listen on {}: {}", claim.path, claim.diagnostic);
        return {};
      // Any other outcome also lets the app start, with a warning that carries the diagnostic.
      default:
        log::record(log::Level::Warn, "kavuno_single_instance", "kavuno_single_instance", LOG_FILE,
                    __LINE__, "running without a single-instance guard: {}", claim.diagnostic);
        return {};
    }
  }

 private:
  Callback callback_;
};

}  // namespace

std::unique_ptr<shell::Plugin> init(Callback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace kavuno::plugins::single_instance
