#!/usr/bin/env bash
# Later-launch benchmark: a later launch (exec to exit 0, handing over to a running instance)
# against a bare GTK program that only opens the display and exits; interleaved runs, medians and
# ratio. Uses the e2e launcher (the program with a private instance-socket folder). Uses the
# current display, or a private Xvfb.
#   bench/later_launch.sh [RUNS]   (default 31)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-31}
dir="$root/build/bench-startup"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVUNO_TESTS=ON >/dev/null
cmake --build "$dir" --target kavuno_desktop_e2e >/dev/null
# shellcheck disable=SC2046
c++ -O2 -o "$dir/bare_display" "$root/bench/later_launch/bare_display.cpp" \
  $(pkg-config --cflags --libs gtk+-3.0)
cmd=(python3 "$root/bench/later_launch/measure.py" "$dir/kavuno_desktop_e2e" "$dir/bare_display"
  "$runs")
if [ -n "${DISPLAY:-}" ]; then
  "${cmd[@]}"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" "${cmd[@]}"
fi
