#!/usr/bin/env bash
# Start-up benchmark: the program vs bare GTK + WebKitGTK windows of the same size on the same
# page, interleaved runs; prints medians and ratios for exec -> first load-finished and for peak
# RSS of the process with its web processes, and RSS / PSS / USS per process once settled (see
# bench/startup/measure.py for the baselines). Uses the current display, or a private Xvfb.
# The pages probe the e2e web origin's port: nothing else may serve it meanwhile.
#   bench/startup.sh [RUNS]   (default 7)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-7}
dir="$root/build/bench-startup"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_TESTS=ON >/dev/null
cmake --build "$dir" --target kavuno_desktop_e2e >/dev/null
port=$(sed -n 's/^KAVUNO_E2E_PORT:STRING=//p' "$dir/CMakeCache.txt")
# shellcheck disable=SC2046
c++ -O2 -std=c++2b -o "$dir/bare_window" "$root/bench/startup/bare_window.cpp" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
# shellcheck disable=SC2046
c++ -O2 -std=c++2b -DBARE_FETCH -o "$dir/bare_window_fetch" "$root/bench/startup/bare_window.cpp" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 libcurl)
# The e2e launcher's update endpoint (tests/e2e/harness/CMakeLists.txt).
cmd=(python3 "$root/bench/startup/measure.py" "$dir/kavuno_desktop_e2e" "$dir/bare_window"
  "$dir/bare_window_fetch" "$root/offline/index.html" "http://127.0.0.1:$port"
  "https://127.0.0.1:9/none.json" "$runs")
if [ -n "${DISPLAY:-}" ]; then
  "${cmd[@]}"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" "${cmd[@]}"
fi
