/*
 * Runs an external program on one URL and reports how it ended without making the caller wait.
 * launch first refuses URLs that are empty, start with '-' or hold a NUL byte. It then starts a
 * detached thread that calls run_and_wait. That function spawns the program through posix_spawnp
 * with the standard streams on /dev/null, descriptors from 3 up closed and SIGPIPE back to its
 * default, then waits for it. The Finished callback receives one outcome, either on the caller's
 * thread or on that thread.
 */
#include "plugins/opener/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kavuno::plugins::opener {

namespace {

// Exit with 3 gives "exit status: 3", death by signal 9 gives "signal: 9", and anything else shows
// the raw wait status.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

std::expected<void, Error> run_and_wait(std::string program, std::string argument) {
  // program and argument are taken by value so that argv can point into strings this call owns for
  // the whole spawn; the nullptr ends the array as exec requires.
  std::vector<char*> argv{program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    // Descriptor 0 is opened read-only and 1 and 2 write-only, all on /dev/null, so the launcher
    // shares no terminal or pipe with the program.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The program's sockets and files stay its own, whoever forgot close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The program ignores SIGPIPE, and an ignored signal would stay ignored in the launcher and in
  // the browser it may exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  // The empty mask unblocks every signal in the child and SIGPIPE is reset to default; without
  // these flags both settings would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  // Attributes and actions are released before rc is checked, so both the failing and the
  // succeeding path free them.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(Error{fmt::format("Failed to run {}: {}", program, std::strerror(rc))});
  }

  int status = 0;
  // A wait cut short by a signal (EINTR) is retried; any other error ends with a report.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(
          Error{fmt::format("Failed to wait for {}: {}", program, std::strerror(errno))});
    }
  }
  // Only a normal exit with status 0 counts as success; a nonzero exit or a signal is an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(
      Error{fmt::format("Launcher {} failed with {}", program, describe_status(status))});
}

}  // namespace

void launch(std::string_view launcher, std::string_view url, Finished finished) {
  // Reports an outcome at once on the caller's thread; an empty callback is skipped.
  auto finish = [&finished](std::expected<void, Error> outcome) {
    if (finished) finished(std::move(outcome));
  };
  // xdg-open takes a leading "-" as an option and has no "--"; refuse rather than mis-run.
  if (url.empty() || url.front() == '-') {
    // For example "-h" or "" is refused here, before any thread starts.
    return finish(std::unexpected(Error{fmt::format("Refusing to open \"{}\": not a URL", url)}));
  }
  // A NUL would silently cut the argument short, since argv holds C strings.
  if (url.find('\0') != std::string_view::npos) {
    return finish(std::unexpected(Error{"Refusing to open a URL with a NUL character"}));
  }

  try {
    // The thread owns copies of the launcher, the URL and the callback, because the caller's views
    // may be gone by the time the launcher ends; being detached, it is never joined.
    std::thread([program = std::string(launcher), argument = std::string(url), finished]() mutable {
      try {
        auto outcome = run_and_wait(std::move(program), std::move(argument));
        if (finished) finished(std::move(outcome));
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Nothing is left to tell: the outcome's own report failed.
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Thread creation failed, so the callback runs here instead, and it is still called once.
    finish(std::unexpected(
        Error{fmt::format("Failed to start a thread to run {}: {}", launcher, e.what())}));
  }
}

}  // namespace kavuno::plugins::opener
