// The harness's own folders: one a test, gone when it passes, kept and named when it fails,
// nothing else of the test's left in the temporary folder, and what a killed test left swept away.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;

namespace kavuno::e2e {
namespace {

using kavuno::testing::age;
using kavuno::testing::ended_pid;

struct ProbeRun {
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// Runs the probe with its standard output in a pipe.
ProbeRun run_probe(bool fail) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ProbeRun run;
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (fail) ::setenv("KAVUNO_E2E_PROBE_FAIL", "1", 1);
    ::execl(KAVUNO_E2E_PROBE, KAVUNO_E2E_PROBE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, n);
  ::close(fds[0]);
  ::waitpid(run.pid, &run.status, 0);
  return run;
}

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    found.push_back((*it)[1]);
  return found;
}

// What the probe's process left in the temporary folder (its names carry its pid).
std::vector<std::string> left_behind(pid_t pid) {
  std::vector<std::string> left;
  std::string prefix = "kavuno-e2e-" + std::to_string(pid) + "-";
  for (auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
  return left;
}

TEST(Scratch, PassingTestsLeaveNothing) {
  ProbeRun run = run_probe(false);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  auto folders = matches(run.out, "folder (\\S+)");
  ASSERT_EQ(folders.size(), 2u) << run.out;
  EXPECT_NE(folders[0], folders[1]) << "each test has a folder of its own";
  EXPECT_TRUE(left_behind(run.pid).empty());
  EXPECT_EQ(run.out.find("KEPT"), std::string::npos) << run.out;
}

TEST(Scratch, AFailingTestKeepsItsFolderAndSaysWhere) {
  ProbeRun run = run_probe(true);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << run.out;
  auto folders = matches(run.out, "folder (\\S+)");
  ASSERT_EQ(folders.size(), 2u) << run.out;
  EXPECT_EQ(matches(run.out, "\\[ KEPT     \\] Probe\\.First: (\\S+)"),
            std::vector<std::string>{folders[0]})
      << run.out;
  auto left = left_behind(run.pid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0] + "/", folders[0]) << "the passing test's folder is gone";
  // What the failed test left, to look at: its files, Xvfb's log, the screenshot.
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(folders[0])) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_TRUE(std::ranges::any_of(names, [](auto& n) { return n.ends_with("xvfb.log"); }));
  EXPECT_TRUE(std::ranges::binary_search(names, std::string("shot.png")));
  EXPECT_TRUE(std::ranges::binary_search(names, std::string("note")));

  // Kept on purpose: a later run leaves it, however long it has been idle.
  ASSERT_TRUE(age(folders[0], std::chrono::hours(1)));
  ASSERT_TRUE(WIFEXITED(run_probe(false).status));
  EXPECT_TRUE(fs::is_directory(folders[0]));
  fs::remove_all(folders[0]);
}

// A test killed at its timeout leaves its folder; the next run's first folder sweeps it away, once
// nothing has changed in it for a while.
TEST(Scratch, ALaterRunRemovesWhatAKilledTestLeft) {
  const std::string dead = std::to_string(ended_pid());
  const fs::path stale = fs::temp_directory_path() / ("kavuno-e2e-" + dead + "-stale0");
  const fs::path recent = fs::temp_directory_path() / ("kavuno-e2e-" + dead + "-fresh0");
  for (const auto& folder : {stale, recent}) {
    fs::create_directories(folder / "data");
    std::ofstream(folder / "xvfb.log") << "left";
  }
  ASSERT_TRUE(age(stale, std::chrono::hours(1)));

  ProbeRun run = run_probe(false);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent / "xvfb.log"));
  fs::remove_all(stale);
  fs::remove_all(recent);
}

}  // namespace
}  // namespace kavuno::e2e
