// What both update benchmarks need: shell commands, whole files, a scratch folder, random
// blocks and the median of timed rounds.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(fs::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

inline std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A fresh folder under the temporary directory; nullopt when it cannot be made.
inline std::optional<fs::path> scratch_dir(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return std::nullopt;
  return fs::path(tmpl);
}

// Fills `block` with incompressible bytes.
inline void fill_random(std::vector<char>& block, std::mt19937_64& rng) {
  for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
    auto v = rng();
    std::memcpy(block.data() + j, &v, 8);
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench
