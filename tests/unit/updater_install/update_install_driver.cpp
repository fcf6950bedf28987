// Verifies and installs a release as the update task's last step does, so that a test can run it
// as another user:
//   update_install_driver TARGET ARCHIVE SIGNATURE_FILE PUBKEY VERSION [LAUNCHER ...]
// SIGNATURE_FILE holds the manifest's signature (base64); LAUNCHER runs the privileged helper
// (pkexec when not given; "-" for none). With DENY_EXCHANGE in the environment the install acts
// as if the folder's parent were not the user's to change, as it is not for a user other than
// root. Prints "ok" or the error text; exit status 0 on success.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/updater/install.hpp"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  namespace updater = kavuno::plugins::updater;
  if (argc < 6) return 2;
  const std::string bytes = slurp(argv[2]);
  std::vector<std::byte> archive(bytes.size());
  std::memcpy(archive.data(), bytes.data(), bytes.size());
  std::string signature = slurp(argv[3]);
  while (!signature.empty() && signature.back() == '\n') signature.pop_back();

  auto verified = updater::verify_signature(archive, signature, argv[4], argv[5], false);
  if (!verified) {
    std::printf("%s\n", verified.error().text().c_str());
    return 1;
  }
  updater::install_detail::InstallOptions options;
  options.signature = signature;
  if (argc > 6) {
    options.privileged_launcher.clear();
    if (std::string_view(argv[6]) != "-") options.privileged_launcher.assign(argv + 6, argv + argc);
  }
  if (std::getenv("DENY_EXCHANGE"))
    options.ops.exchange = [](const std::filesystem::path&, const std::filesystem::path&) {
      return EACCES;
    };
  auto r = updater::install_detail::install_bundle(argv[1], archive, options);
  std::printf("%s\n", r ? "ok" : r.error().text().c_str());
  return r ? 0 : 1;
}
