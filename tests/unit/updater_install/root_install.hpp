// Installs as root through the install helper: the tests' update key, the helper that has it
// compiled in, signing with it, and running the helper as pkexec would.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace kavuno::testing {

inline const std::filesystem::path kTestHelper = KAVUNO_TEST_HELPER;

// The manifest's form of a minisign signature of `file` (base64 of the signature file), made by
// the minisign program with `key` (the tests' key unless given) and this trusted comment.
std::string minisign_sign(const std::filesystem::path& file, const std::string& trusted,
                          const std::filesystem::path& key = KAVUNO_TEST_KEY);

// Puts the tests' helper into an install folder, root's, mode 0755.
void put_helper(const std::filesystem::path& install_folder);

struct HelperRun {
  int status = -1;  // exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// A program started and left running. `input`: the write end of its standard input when that is
// held back; `out` and `err` collect what it writes.
struct Started {
  pid_t pid = -1;
  int input = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` with `args`, standard input from `input` (nothing when empty, a pipe held by
// the caller when `hold_input`), and extra environment `env` ("NAME=value"). `own_group`: as a
// terminal starts a job, the leader of a process group of its own, whose id is its pid.
Started start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input = {},
                      const std::vector<std::string>& env = {}, bool hold_input = false,
                      bool own_group = false);

// Waits for the program (a held input stays open meanwhile) and collects what it wrote.
HelperRun finish(Started& started);

// start_program, then finish.
HelperRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input = {},
                      const std::vector<std::string>& env = {});

// The environment that preloads the tests' shim (which counts the calls that change the disk and
// kills or stops the process at one), with the shim's own settings added.
std::vector<std::string> with_shim(std::vector<std::string> settings);
// A privileged launcher that runs the helper with the shim preloaded: env with with_shim's
// settings.
std::vector<std::string> shim_launcher(std::vector<std::string> settings);
// The shim's settings that stop a process right before its `step`-th disk change.
std::vector<std::string> stop_before(long step);
// Waits until the child `pid` has stopped; false when it ended instead.
bool wait_stopped(pid_t pid);
// In a shim trace ("N call path" a line): the number of the first call `call` whose line holds
// `part`; 0 (and a test failure) when there is none.
long step_of(const std::string& trace, std::string_view call, std::string_view part = "");

// What a tree holds, for comparing before and after: per relative path its type, mode, owner,
// inode and content (or link target).
using TreeState = std::map<std::string, std::string>;
TreeState tree_state(const std::filesystem::path& root);

}  // namespace kavuno::testing
