#!/usr/bin/env python3
"""Later-launch benchmark: with an instance running, the time from exec to exit 0 of a later
launch, against a bare GTK program that only opens the display; interleaved runs, medians, ratio.
A later launch started with DESKTOP_STARTUP_ID (which opens the display to end its startup
sequence) is timed beside them, for information.

usage: measure.py PROGRAM BARE RUNS   (run under an X display)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, env):
    start = time.monotonic()
    status = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    elapsed = time.monotonic() - start
    if status != 0:
        sys.exit(f"{argv[0]} ended with {status}")
    return elapsed * 1000


def main():
    program, bare, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    scratch = tempfile.mkdtemp(prefix="kavuno-bench-")
    # A private socket folder and configuration, so no other instance is found or disturbed.
    env = dict(os.environ, KAVUNO_E2E_INSTANCE_DIR=scratch + "/",
               XDG_CONFIG_HOME=scratch + "/config")
    env.pop("KAVUNO_E2E_HOOK", None)
    instance = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        socket = os.path.join(scratch, "com_kavuno_desktop_si.sock")
        for _ in range(200):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        else:
            sys.exit("the first instance did not start listening")
        time.sleep(1.0)  # let the first instance's window and web process settle
        later, baseline, with_id = [], [], []
        env_id = dict(env, DESKTOP_STARTUP_ID="bench_TIME0")
        for _ in range(runs):  # interleaved, so all see the same machine state
            later.append(timed([program], env))
            baseline.append(timed([bare], env))
            with_id.append(timed([program], env_id))
    finally:
        instance.terminate()
        instance.wait(10)
        shutil.rmtree(scratch, ignore_errors=True)
    a, b = statistics.median(later), statistics.median(baseline)
    print(f"runs: {runs}")
    print(f"later launch, exec to exit 0: median {a:.1f} ms (min {min(later):.1f}, "
          f"max {max(later):.1f})")
    print(f"bare GTK, open display and exit: median {b:.1f} ms (min {min(baseline):.1f}, "
          f"max {max(baseline):.1f})")
    print(f"ratio: {a / b:.2f}x (aim: within 1.5x)")
    c = statistics.median(with_id)
    print(f"later launch with DESKTOP_STARTUP_ID: median {c:.1f} ms (min {min(with_id):.1f}, "
          f"max {max(with_id):.1f}), {c / b:.2f}x")


if __name__ == "__main__":
    main()
