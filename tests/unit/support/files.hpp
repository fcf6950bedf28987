// Temporary folders, whole-file reads and writes, and shell commands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavuno::testing {

// A folder removed (with everything in it) when the object goes away; one a killed test left is
// swept by a later test process (support/scratch.hpp).
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes `data` to `p`, making the folders above it.
void write_file(const std::filesystem::path& p, std::string_view data);
// Relative paths of everything below `root`, sorted.
std::vector<std::string> list_tree(const std::filesystem::path& root);

// Runs `command` with /bin/sh; its exit status, or -1 when it did not exit.
int run(const std::string& command);

}  // namespace kavuno::testing
