#!/usr/bin/env bash
# Start-up benchmark: the program vs a bare GTK + WebKitGTK window of the same size on the same
# page, interleaved runs; prints medians and ratios for exec -> first load-finished and for peak
# RSS of the process with its web processes. Uses the current display, or a private Xvfb.
#   bench/startup.sh [RUNS]   (default 7)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-7}
dir="$root/build/bench-startup"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_TESTS=ON >/dev/null
cmake --build "$dir" --target kavuno_desktop_e2e >/dev/null
# shellcheck disable=SC2046
c++ -O2 -std=c++2b -o "$dir/bare_window" "$root/bench/startup/bare_window.cpp" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
cmd=(python3 "$root/bench/startup/measure.py" "$dir/kavuno_desktop_e2e" "$dir/bare_window"
  "$root/offline/index.html" "$runs")
if [ -n "${DISPLAY:-}" ]; then
  "${cmd[@]}"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" "${cmd[@]}"
fi
