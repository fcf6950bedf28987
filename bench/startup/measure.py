#!/usr/bin/env python3
"""Start-up benchmark: time from exec to the first page's load-finished, and peak RSS of the
process with its web processes, for the program and for bare GTK + WebKitGTK windows.

Baselines, each showing the same page in the state the program shows it:
  bare       the page with its start URL, which the program's marker script leaves for it;
             without it the page stops at its first line, never probes the web origin and
             never shows its offline box, so it would be a lighter page than the program's.
  bare+work  also what the program must do besides drawing the page: its page scripts (IPC
             bridge, drag, marker with title band) and one HTTPS request at start-up with
             libcurl, as the update check makes.

usage: measure.py PROGRAM BARE BARE_FETCH PAGE WEB_ORIGIN UPDATE_URL RUNS   (under an X display)"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The main window's values the marker script is filled with (src/lib/main_window.*).
ASSET_ORIGIN, START_PATH, BAND_MODE = "kavuno://localhost", "/dashboard", "mac-band"


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def page_scripts(web_origin):
    """(start-URL script, the program's page scripts), as the program fills them in."""
    start = web_origin + START_PATH
    marker = read("src/lib/scripts/marker.js")
    values = [json.dumps(ASSET_ORIGIN), json.dumps(web_origin), json.dumps(start),
              json.dumps(BAND_MODE), read("src/lib/scripts/title_band.js")]
    for i, value in enumerate(values):
        marker = marker.replace("{%d}" % i, value)
    program = "\n".join([read("src/shell/gtk/ipc.js"), read("src/shell/gtk/drag.js"), marker])
    return f"window.__KAVUNO_START__ = {json.dumps(start)};\n", program


def process_tree(root):
    """`root` and its descendants."""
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
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


def tree_rss_kib(root):
    """Sum of VmRSS over `root` and its descendants."""
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def memory_kib(root):
    """RSS, PSS and USS (private pages) per process of the tree: {kind: (rss, pss, uss)}."""
    usage = {}
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            fields = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and parts[2] == "kB":
                        fields[parts[0].rstrip(":")] = int(parts[1])
        except OSError:
            continue
        kind = "main" if pid == root else "web" if comm.startswith("WebKitWebProces") else \
            "network" if comm.startswith("WebKitNetworkPr") else "other"
        rss, pss, uss = usage.get(kind, (0, 0, 0))
        usage[kind] = (rss + fields.get("Rss", 0), pss + fields.get("Pss", 0),
                       uss + fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0))
    return usage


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
    usage = memory_kib(proc.pid)
    sampler.stop = True
    sampler.join()
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return usage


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
    usage = finish(proc, sampler, settle)
    conn.close()
    server.close()
    os.unlink(path)
    return elapsed, sampler.peak, usage


def run_bare(argv, settle):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    line = proc.stdout.readline()
    elapsed = time.monotonic() - start if line.strip() == b"finished" else None
    usage = finish(proc, sampler, settle)
    return elapsed, sampler.peak, usage


def main():
    program, bare, bare_fetch, page, web_origin, update_url = sys.argv[1:7]
    runs = int(sys.argv[7])
    settle = 1.0
    with tempfile.TemporaryDirectory(prefix="kavuno-bench-") as scratch:
        scripts = []
        for name, text in zip(["start.js", "work.js"], page_scripts(web_origin)):
            scripts.append(os.path.join(scratch, name))
            with open(scripts[-1], "w", encoding="utf-8") as f:
                f.write(text)
        commands = {"bare": [bare, page, scripts[0]],
                    "bare+work": [bare_fetch, page, scripts[1], update_url]}
        results = {"program": [], "bare": [], "bare+work": []}
        for _ in range(runs):  # interleaved, so all see the same machine state
            results["program"].append(run_program(program, settle))
            for name, argv in commands.items():
                results[name].append(run_bare(argv, settle))
    medians = {}
    for name, rows in results.items():
        times = [t for t, _, _ in rows if t is not None]
        peaks = [p for _, p, _ in rows]
        medians[name] = (statistics.median(times) * 1000, statistics.median(peaks) / 1024)
        print(f"{name:9} time ms: {' '.join(f'{t*1000:.0f}' for t in times)}")
        print(f"{name:9} peak RSS MiB: {' '.join(f'{p/1024:.1f}' for p in peaks)}")
    (pt, pm), (bt, bm), (_, wm) = medians["program"], medians["bare"], medians["bare+work"]
    print(f"median exec->load-finished: program {pt:.0f} ms, bare {bt:.0f} ms, ratio {pt/bt:.3f}")
    print(f"median peak RSS (with web processes): program {pm:.1f} MiB, bare {bm:.1f} MiB, "
          f"ratio {pm/bm:.3f}; bare+work {wm:.1f} MiB, program - bare+work {pm - wm:+.1f} MiB")
    print(f"median at {settle:.0f} s after load-finished, MiB:  RSS / PSS / USS")
    for name, rows in results.items():
        for _, _, usage in rows:
            usage["total"] = tuple(sum(v[i] for v in usage.values()) for i in range(3))
        for kind in ["main", "web", "network", "other", "total"]:
            values = [usage.get(kind) for _, _, usage in rows if kind in usage]
            if values:
                print(f"  {name:9} {kind:8} " + " / ".join(
                    f"{statistics.median(v[i] for v in values) / 1024:6.1f}" for i in range(3)))


if __name__ == "__main__":
    main()
