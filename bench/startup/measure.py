#!/usr/bin/env python3
"""Start-up benchmark: time from exec to the first page's load-finished, and peak RSS of the
process with its web processes, for the program and for a bare GTK + WebKitGTK window.

usage: measure.py PROGRAM BARE PAGE RUNS   (run under an X display)"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def tree_rss_kib(root):
    """Sum of VmRSS over `root` and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, False

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, tree_rss_kib(self.pid))
            time.sleep(0.01)


def finish(proc, sampler, settle):
    time.sleep(settle)  # the page's script and the web process settle
    sampler.stop = True
    sampler.join()
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_program(program, settle):
    path = tempfile.mktemp(prefix="kavuno-bench-", suffix=".sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    env = dict(os.environ, KAVUNO_E2E_HOOK=path)
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    conn, _ = server.accept()
    buffer, elapsed = b"", None
    while elapsed is None:
        data = conn.recv(65536)
        if not data:
            break
        buffer += data
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            event = json.loads(line)
            if event.get("event") == "load" and event.get("kind") == "finished":
                elapsed = time.monotonic() - start
                break
    finish(proc, sampler, settle)
    conn.close()
    server.close()
    os.unlink(path)
    return elapsed, sampler.peak


def run_bare(bare, page, settle):
    start = time.monotonic()
    proc = subprocess.Popen([bare, page], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    line = proc.stdout.readline()
    elapsed = time.monotonic() - start if line.strip() == b"finished" else None
    finish(proc, sampler, settle)
    return elapsed, sampler.peak


def main():
    program, bare, page, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    settle = 1.0
    results = {"program": [], "bare": []}
    for _ in range(runs):  # interleaved, so both see the same machine state
        results["program"].append(run_program(program, settle))
        results["bare"].append(run_bare(bare, page, settle))
    medians = {}
    for name, rows in results.items():
        times = [t for t, _ in rows if t is not None]
        rss = [r for _, r in rows]
        medians[name] = (statistics.median(times) * 1000, statistics.median(rss) / 1024)
        print(f"{name:8} time ms: {' '.join(f'{t*1000:.0f}' for t in times)}")
        print(f"{name:8} peak RSS MiB: {' '.join(f'{r/1024:.1f}' for r in rss)}")
    (pt, pm), (bt, bm) = medians["program"], medians["bare"]
    print(f"median exec->load-finished: program {pt:.0f} ms, bare {bt:.0f} ms, ratio {pt/bt:.3f}")
    print(f"median peak RSS (with web processes): program {pm:.1f} MiB, bare {bm:.1f} MiB, "
          f"ratio {pm/bm:.3f}")


if __name__ == "__main__":
    main()
