/*
 * Manages per-process scratch folders named prefix, pid and a mkdtemp suffix joined by dashes. The
 * first make_scratch_folder call in a process sweeps the system temp directory once; the sweep
 * removes a folder only when it is a real directory owned by this user, untouched for the idle
 * time, its pid has ended and it has no .kept mark. ended_pid and age give a finished pid and an
 * old timestamp, so tests can drive the sweep.
 */
#include "support/scratch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavuno::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* KEPT_MARK = ".kept";

bool is_mkdtemp_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The pid in a scratch folder's name, if `name` is one.
std::optional<pid_t> scratch_pid(std::string_view name) {
  for (std::string_view prefix : {UNIT_SCRATCH_PREFIX, E2E_SCRATCH_PREFIX}) {
    // With a prefix P, "P-1234-aB3xYz" gives 1234, while "P-1234-ab" (short suffix) and "P1234"
    // (no dash) are skipped.
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-')
      continue;
    std::string_view rest = name.substr(prefix.size() + 1);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || !is_mkdtemp_suffix(rest.substr(dash + 1))) continue;
    pid_t pid = 0;
    // The pid is the text before the first dash of the rest; it must be all digits and positive.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec == std::errc() && end == rest.data() + dash && pid > 0) return pid;
  }
  return std::nullopt;
}

// Another user's process counts as running: kill answers EPERM for it.
bool has_ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

fs::path make_scratch_folder(std::string_view prefix, const fs::path& parent) {
  static std::once_flag swept;
  // call_once keeps the sweep to one per process even under concurrent first calls, and it always
  // sweeps the system temp directory, whatever parent is given.
  std::call_once(swept, [] { sweep_scratch_folders(fs::temp_directory_path(), SCRATCH_IDLE); });
  std::string pattern =
      (parent / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX")).native();
  // mkdtemp fills in the X's in place, so pattern then names the folder it created.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a folder like " + pattern + ": " + std::strerror(errno));
  return pattern;
}

void keep_scratch_folder(const fs::path& folder) { std::ofstream(folder / KEPT_MARK); }

void sweep_scratch_folders(const fs::path& parent, std::chrono::seconds idle) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    auto pid = scratch_pid(path.filename().native());
    struct stat st {};
    // Never a link: it could lead anywhere.
    if (!pid || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // A folder changed within the idle time is kept even when its pid has ended, and a folder
    // whose pid still runs is kept however old it is.
    if (now.tv_sec - st.st_mtim.tv_sec < idle.count() || !has_ended(*pid)) continue;
    std::error_code ignored;
    // A folder marked by keep_scratch_folder survives every sweep.
    if (fs::exists(path / KEPT_MARK, ignored)) continue;
    fs::remove_all(path, ignored);
  }
}

pid_t ended_pid() {
  pid_t pid = ::fork();
  // The child exits at once and waitpid reaps it, so the returned pid names a process that has
  // ended.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

bool age(const std::filesystem::path& path, std::chrono::seconds by) {
  timespec then{};
  ::clock_gettime(CLOCK_REALTIME, &then);
  then.tv_sec -= by.count();
  const timespec times[2] = {then, then};
  // Both access and modification times are moved back by `by`; AT_SYMLINK_NOFOLLOW ages a link
  // itself rather than its target.
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace kavuno::testing
