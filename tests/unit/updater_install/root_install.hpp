// Installs as root through the install helper: the tests' update key, the helper that has it
// compiled in, signing with it, and running the helper as pkexec would.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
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

// Runs `program` with `args`, standard input from `input` (nothing when empty), and extra
// environment `env` ("NAME=value"); waits for it.
HelperRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input = {},
                      const std::vector<std::string>& env = {});

// What a tree holds, for comparing before and after: per relative path its type, mode, owner,
// inode and content (or link target).
using TreeState = std::map<std::string, std::string>;
TreeState tree_state(const std::filesystem::path& root);

}  // namespace kavuno::testing
