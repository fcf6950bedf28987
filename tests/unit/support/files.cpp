/*
 * Filesystem and shell helpers for tests: TempDir takes a uniquely named folder from
 * make_scratch_folder and removes it on destruction, while the free functions read, write and list
 * files and run shell commands.
 */
#include "support/files.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/scratch.hpp"

namespace kavuno::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& parent)
    : path_(make_scratch_folder(UNIT_SCRATCH_PREFIX, parent)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that failed to open contributes no bytes, so the result is empty.
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Iteration stops quietly at the first error, so a missing root gives an empty list instead of
  // throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    out.push_back(fs::relative(it->path(), root).native());
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal does not count as exited and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kavuno::testing
