#!/usr/bin/env bash
# Page-call benchmark: median round trip of a page command through the IPC bridge, in the real
# program's window (see bench/ipc/measure.py). Uses the current display, or a private Xvfb.
#   bench/ipc.sh [CALLS] [RUNS]   (default 2000 calls, 5 runs)
# KAVUNO_BENCH_BUILD names another build folder (e.g. build/sanitize, with its e2e launcher).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
calls=${1:-2000}
runs=${2:-5}
dir=${KAVUNO_BENCH_BUILD:-$root/build/bench-ipc}
if [ -z "${KAVUNO_BENCH_BUILD:-}" ]; then
  # A web-origin port of its own that nothing serves: the offline page gives up on it and stays.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_TESTS=ON \
    -DKAVUNO_E2E_PORT=18799 >/dev/null
  cmake --build "$dir" --target kavuno_desktop_e2e >/dev/null
fi
cmd=(python3 "$root/bench/ipc/measure.py" "$dir/kavuno_desktop_e2e" "$calls" "$runs")
if [ -n "${DISPLAY:-}" ]; then
  "${cmd[@]}"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" "${cmd[@]}"
fi
