#!/usr/bin/env python3
"""Page-call benchmark: the round trip of a page command through the IPC bridge in a real window.

Starts the e2e launcher (the program with its test hook) on the current display, waits until the
offline page has given up on its web origin (nothing serves the port this build was given), then
runs CALLS calls of "plugin:window|start_dragging" one after another from the page, as a drag
sends one on every press; without a mouse press it does nothing, so the figure is the bridge's
own. The page's clock ticks in whole milliseconds, so calls are timed in batches of BATCH calls,
one after another, from the first invoke to the last promise settling: a batch's time over BATCH
is a call's round trip. Reported per run: the median and 90th percentile of that over the
batches, the main process's CPU time per call and its resident memory before and after. Several
runs, each a fresh program.

usage: measure.py PROGRAM CALLS RUNS   (under an X display)"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

NOTICE_TITLE = "로미네 — 연결 없음"
COMMAND = "plugin:window|start_dragging"
TICKS = os.sysconf("SC_CLK_TCK")
BATCH = 20


class Hook:
    """The program's test hook: events and answers, one JSON object a line."""

    def __init__(self, conn):
        self.conn, self.buffer, self.next_id, self.events = conn, b"", 1, []

    def _line(self, deadline):
        while b"\n" not in self.buffer:
            self.conn.settimeout(max(0.01, deadline - time.monotonic()))
            data = self.conn.recv(65536)
            if not data:
                raise RuntimeError("the program closed its hook")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def wait_event(self, match, timeout=60):
        deadline = time.monotonic() + timeout
        for event in self.events:
            if match(event):
                return event
        while True:
            message = self._line(deadline)
            if "id" not in message:
                self.events.append(message)
                if match(message):
                    return message

    def request(self, command, timeout=60):
        command = dict(command, id=self.next_id)
        self.next_id += 1
        self.conn.sendall((json.dumps(command) + "\n").encode())
        deadline = time.monotonic() + timeout
        while True:
            message = self._line(deadline)
            if message.get("id") == command["id"]:
                if "error" in message:
                    raise RuntimeError(message["error"])
                return message["ok"]
            if "id" not in message:
                self.events.append(message)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


LOOP = """(() => {
  window.__bench = null;
  const times = [];
  (async () => {
    for (let i = 0; i < %d; ++i) {
      const start = performance.now();
      for (let j = 0; j < %d; ++j) await __KAVUNO_IPC__.invoke(%s);
      times.push((performance.now() - start) / %d);
    }
    window.__bench = times;
  })().catch(e => { window.__bench = String(e); });
  return true;
})()"""


def run(program, calls):
    with tempfile.TemporaryDirectory(prefix="kavuno-bench-ipc-") as scratch:
        path = os.path.join(scratch, "hook.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        env = dict(os.environ, KAVUNO_E2E_HOOK=path, KAVUNO_E2E_INSTANCE_DIR=scratch,
                   XDG_CONFIG_HOME=os.path.join(scratch, "config"))
        env.pop("WAYLAND_DISPLAY", None)
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            server.settimeout(60)
            conn, _ = server.accept()
            hook = Hook(conn)
            hook.wait_event(lambda e: e.get("event") == "title" and e.get("title") == NOTICE_TITLE)
            # A few calls first, so that what is made once (per process, per page) is made.
            for _ in range(2):
                hook.request({"cmd": "eval", "js": LOOP % (1, BATCH, json.dumps(COMMAND), BATCH)})
                while hook.request({"cmd": "eval", "js": "window.__bench"}) is None:
                    time.sleep(0.05)
            cpu, rss = cpu_seconds(proc.pid), rss_kib(proc.pid)
            hook.request({"cmd": "eval", "js": LOOP % (calls // BATCH, BATCH, json.dumps(COMMAND), BATCH)})
            times = None
            while times is None:
                time.sleep(0.1)
                times = hook.request({"cmd": "eval", "js": "window.__bench"})
            if not isinstance(times, list):
                raise RuntimeError(f"the calls failed: {times}")
            cpu = cpu_seconds(proc.pid) - cpu
            return times, cpu, rss, rss_kib(proc.pid)
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            server.close()


def main():
    program, calls, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    medians = []
    for i in range(runs):
        times, cpu, before, after = run(program, calls)
        times.sort()
        median = statistics.median(times)
        medians.append(median)
        p90 = times[int(len(times) * 0.9)]
        print(f"run {i + 1}: {len(times) * BATCH} calls, round trip median {median:.3f} ms, p90 {p90:.3f} ms; "
              f"main process CPU {cpu * 1e6 / calls:.0f} us/call; "
              f"RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB", flush=True)
    print(f"median round trip over {runs} runs: {statistics.median(medians):.3f} ms")


if __name__ == "__main__":
    main()
