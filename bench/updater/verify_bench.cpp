// Verifying a large update archive with the prehashed minisign algorithm, against the minisign
// command on the same file in the same run.
//   bench_updater_verify [size in MB, default 200] [rounds, default 5]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "plugins/updater/updater.hpp"

using namespace bench;

namespace {

std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;

  const auto scratch = scratch_dir("kavuno-verify-bench");
  if (!scratch) return 1;
  const fs::path dir = *scratch;
  fs::path archive = dir / "update.tar.gz";
  fs::path pub = dir / "key.pub", sec = dir / "key.sec", sig = dir / "update.tar.gz.minisig";

  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    std::ofstream out(archive, std::ios::binary);
    for (std::size_t i = 0; i < mb; ++i) {
      fill_random(block, rng);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (run("minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null") != 0 ||
      run("minisign -S -s " + sec.string() + " -m " + archive.string() + " -x " + sig.string() +
          " -t 'version:0.2.0' >/dev/null") != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  const std::string pubkey = base64(slurp(pub));
  const std::string signature = base64(slurp(sig));
  const std::string data = slurp(archive);
  std::span<const std::byte> bytes = bytes_of(data);

  std::vector<double> ours, ours_with_read, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto ok = kavuno::plugins::updater::verify_signature(bytes, signature, pubkey, "0.2.0", true);
    ours.push_back(seconds_since(t0));
    if (!ok) {
      std::fprintf(stderr, "verification failed: %s\n", ok.error().text().c_str());
      return 1;
    }

    t0 = Clock::now();
    std::string again = slurp(archive);
    auto ok2 = kavuno::plugins::updater::verify_signature(bytes_of(again), signature, pubkey,
                                                          "0.2.0", true);
    ours_with_read.push_back(seconds_since(t0));
    if (!ok2) return 1;

    t0 = Clock::now();
    int rc = run("minisign -V -q -p " + pub.string() + " -x " + sig.string() + " -m " +
                 archive.string());
    theirs.push_back(seconds_since(t0));
    if (rc != 0) {
      std::fprintf(stderr, "minisign -V failed\n");
      return 1;
    }
  }
  fs::remove_all(dir);

  double a = median(ours), b = median(ours_with_read), c = median(theirs);
  std::printf("archive: %zu MB, prehashed signature, %d rounds, medians\n", mb, rounds);
  std::printf("verify_signature (archive in memory):   %8.3f s  (%6.0f MB/s)\n", a, mb / a);
  std::printf("fresh buffer + read file + verify:      %8.3f s  (%6.0f MB/s)\n", b, mb / b);
  std::printf("minisign -V (file, page cache warm):    %8.3f s  (%6.0f MB/s)\n", c, mb / c);
  std::printf("ratio in memory / minisign:  %.2f\n", a / c);
  std::printf("ratio read+verify / minisign: %.2f\n", b / c);
  return 0;
}
