// The guard's set-up: hand over to a running instance, or become it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "plugins/single_instance/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/runtime.hpp"

namespace kavuno::plugins::single_instance {

namespace log = base::log;

namespace testing {
namespace {
std::string& socket_folder() {
  static std::string folder = "/tmp/";
  return folder;
}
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
  std::mutex mutex;
  ~InstanceLock() {
    std::lock_guard lock(mutex);
    if (listener && still_bound(*listener, path)) (void)::unlink(path.c_str());
  }
};

class SingleInstancePlugin final : public shell::Plugin {
 public:
  explicit SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, std::string> setup(const shell::AppHandle& app) override {
    std::string path = socket_path(app.context().config.identifier, testing::socket_folder());
    auto result =
        notify_with_this_launch(app.context().config.identifier, testing::socket_folder());
    switch (result.outcome) {
      case Notified::Sent:
        std::fflush(nullptr);
        std::_Exit(0);
      case Notified::NoGuard:
        log::record(log::Level::Warn, "kavuno_single_instance", "kavuno_single_instance", LOG_FILE,
                    __LINE__, "running without a single-instance guard: {}", result.diagnostic);
        return {};
      case Notified::BecomeInstance:
        break;
    }
    (void)::unlink(path.c_str());  // a stale file of an instance that ended without clean-up
    auto lock = std::make_shared<InstanceLock>();
    lock->path = path;
    app.add_resource(lock);
    auto callback = callback_;
    (void)app.spawn([app, path, lock, callback] {
      auto listener = listen_for_launches(shell::runtime::io_context(), path,
                                          [app, callback](const Launch& launch) {
                                            if (auto& observer = testing::launch_observer())
                                              observer(launch);
                                            callback(app, launch.args, launch.working_dir);
                                          });
      if (!listener) {
        log::record(log::Level::Warn, "kavuno_single_instance", "kavuno_single_instance", LOG_FILE,
                    __LINE__, "cannot listen on {}: {}", path, listener.error());
        return;
      }
      std::lock_guard guard(lock->mutex);
      lock->listener = *listener;
    });
    return {};
  }

 private:
  Callback callback_;
};

}  // namespace

std::unique_ptr<shell::Plugin> init(Callback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace kavuno::plugins::single_instance
