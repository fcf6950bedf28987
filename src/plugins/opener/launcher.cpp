#include "plugins/opener/launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kavuno::plugins::opener {

namespace {

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace

std::expected<void, Error> launch(std::string_view launcher, std::string_view url) {
  // xdg-open takes a leading "-" as an option and has no "--"; refuse rather than mis-run.
  if (url.empty() || url.front() == '-') {
    return std::unexpected(Error{fmt::format("Refusing to open \"{}\": not a URL", url)});
  }
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"Refusing to open a URL with a NUL character"});
  }

  std::string program(launcher);
  std::string argument(url);
  std::vector<char*> argv{program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(Error{fmt::format("Failed to run {}: {}", program, std::strerror(rc))});
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(
          Error{fmt::format("Failed to wait for {}: {}", program, std::strerror(errno))});
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(
      Error{fmt::format("Launcher {} failed with {}", program, describe_status(status))});
}

}  // namespace kavuno::plugins::opener
