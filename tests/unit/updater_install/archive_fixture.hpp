// Test archives built entry by entry (so that hostile entries can be written too), and
// temporary folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavuno::testing {

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Type type = Type::File;
  std::string data;  // file content
  std::string link;  // symlink target or hard-link path
  mode_t mode = 0644;
  std::time_t mtime = 1'000'000'000;
  std::vector<std::pair<std::string, std::string>> xattrs;
};

TarEntry tar_file(std::string path, std::string data, mode_t mode = 0644);
TarEntry tar_dir(std::string path, mode_t mode = 0755);
TarEntry tar_symlink(std::string path, std::string target);
TarEntry tar_hardlink(std::string path, std::string target);
TarEntry tar_fifo(std::string path);

// A gzip-compressed pax tar archive of these entries, in order.
std::vector<std::byte> make_tgz(const std::vector<TarEntry>& entries);

// A folder removed (with everything in it) when the object goes away.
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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);
// Relative paths of everything below `root`, sorted.
std::vector<std::string> list_tree(const std::filesystem::path& root);

}  // namespace kavuno::testing
