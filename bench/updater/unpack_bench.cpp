// Unpacking a large update archive (gzip tar, made by tar and gzip) from memory, against
// `tar -xzf` on the same file in the same run.
//   bench_updater_unpack [archive size in MB, default 200] [rounds, default 5]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "plugins/updater/install.hpp"

using namespace bench;

namespace {

// A bundle-like tree: 1 MB files, half incompressible (binaries, images), half text-like.
void make_tree(const fs::path& root, std::size_t mb) {
  std::mt19937_64 rng(7);
  std::vector<char> block(1 << 20);
  const std::string words = "kavuno update bundle resource frame layer view window menu ";
  for (std::size_t i = 0; i < mb; ++i) {
    fs::path dir = root / "Contents" / ("part" + std::to_string(i % 16));
    fs::create_directories(dir);
    if (i % 2 == 0) {
      fill_random(block, rng);
    } else {
      for (std::size_t j = 0; j < block.size(); ++j)
        block[j] =
            (rng() % 16 == 0) ? static_cast<char>('0' + rng() % 10) : words[j % words.size()];
    }
    std::ofstream(dir / ("file" + std::to_string(i)), std::ios::binary)
        .write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;

  const auto scratch = scratch_dir("kavuno-unpack-bench");
  if (!scratch) return 1;
  const fs::path dir = *scratch;
  const fs::path archive = dir / "update.tar.gz";

  // Raw tree size chosen so that the gzip tar comes out near `mb` megabytes.
  make_tree(dir / "src" / "Kavuno.app", mb * 5 / 3);
  if (run("tar -cf - -C '" + (dir / "src").native() + "' Kavuno.app | gzip -6 > '" +
          archive.native() + "'") != 0) {
    std::fprintf(stderr, "tar failed\n");
    return 1;
  }
  fs::remove_all(dir / "src");
  const std::string data = slurp(archive);
  const std::span<const std::byte> bytes = bytes_of(data);

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    const fs::path out_ours = dir / "ours", out_tar = dir / "tar";
    fs::create_directories(out_ours);
    fs::create_directories(out_tar);
    run("sync");

    auto t0 = Clock::now();
    auto ok = kavuno::plugins::updater::install_detail::unpack(bytes, out_ours);
    ours.push_back(seconds_since(t0));
    if (!ok) {
      std::fprintf(stderr, "unpack failed: %s\n", ok.error().text().c_str());
      return 1;
    }
    run("sync");

    t0 = Clock::now();
    if (run("tar -xzf '" + archive.native() + "' -C '" + out_tar.native() +
            "' --strip-components=1") != 0)
      return 1;
    theirs.push_back(seconds_since(t0));

    fs::remove_all(out_ours);
    fs::remove_all(out_tar);
  }
  fs::remove_all(dir);

  const double o = median(ours), t = median(theirs);
  std::printf("archive: %.1f MB gzip tar, %d rounds (median)\n",
              static_cast<double>(data.size()) / 1e6, rounds);
  std::printf("unpack from memory: %.3f s\n", o);
  std::printf("tar -xzf:           %.3f s\n", t);
  std::printf("ratio (ours / tar): %.2f\n", o / t);
  return 0;
}
