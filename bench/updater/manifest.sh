#!/usr/bin/env bash
# Builds (Release) and runs the manifest-parsing memory benchmark: peak memory for a 16 MiB
# body nested deeply or holding millions of empty values, bounded parser against the plain one.
#   bench/updater/manifest.sh [size in MiB]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir="$root/build/bench-updater-manifest"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_BENCH=ON \
  -DKAVUNO_TESTS=OFF >/dev/null
cmake --build "$dir" --target bench_updater_manifest
"$dir/bench/updater/bench_updater_manifest" "$@"
