#!/usr/bin/env bash
# Builds (Release) and runs the update-signature benchmark: a 200 MB archive verified with the
# prehashed algorithm, against `minisign -V` on the same file.
#   bench/updater/verify.sh [size in MB] [rounds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir="$root/build/bench-updater"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_BENCH=ON \
  -DKAVUNO_TESTS=OFF >/dev/null
cmake --build "$dir" --target bench_updater_verify
"$dir/bench/updater/bench_updater_verify" "$@"
