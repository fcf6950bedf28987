// Installs an archive into an install folder, for the crash test to interrupt:
//   install_crash_driver TARGET ARCHIVE
// Prints "ok" or the install's error text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "plugins/updater/install.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> archive(chars.size());
  std::memcpy(archive.data(), chars.data(), chars.size());
  auto r = kavuno::plugins::updater::install_detail::install_bundle(argv[1], archive, {});
  std::printf("%s\n", r ? "ok" : r.error().text().c_str());
  return 0;
}
