// Test archives built entry by entry, so that hostile entries can be written too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace kavuno::testing {

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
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
// A character device, 1:3 (/dev/null's numbers).
TarEntry tar_char_device(std::string path);

// A gzip-compressed pax tar archive of these entries, in order.
std::vector<std::byte> make_tgz(const std::vector<TarEntry>& entries);

}  // namespace kavuno::testing
