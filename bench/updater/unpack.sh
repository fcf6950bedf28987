#!/usr/bin/env bash
# Builds (Release) and runs the unpacking benchmark: a 200 MB gzip tar unpacked from memory,
# against `tar -xzf` on the same file.
#   bench/updater/unpack.sh [size in MB] [rounds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir="$root/build/bench-updater-unpack"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_BENCH=ON \
  -DKAVUNO_TESTS=OFF >/dev/null
cmake --build "$dir" --target bench_updater_unpack
"$dir/bench/updater/bench_updater_unpack" "$@"
