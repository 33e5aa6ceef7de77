#!/usr/bin/env python3
"""startup_memory.py: start-up time of the tray program until the API answers,
and its memory as PSS summed over all its processes (the program and the web
engine's helpers), before the settings window was ever opened and after it
was opened once. The API-only server is measured in the same run as the
reference. Runs on a private desktop (Xvfb, bus, tray host, notification
daemon) in a private network namespace (root).

    bench/startup_memory.py [--short] [--rounds 5] [--build-dir build-bench] [--no-build]

--short: one round. Each option is also a BENCH_* variable (BENCH_ROUNDS,
BENCH_BUILD_DIR, BENCH_NO_BUILD=1; flags win).
Goals: start <= 300 ms and PSS <= 60 MiB before the first opening.
Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
failed to run, 2 on a usage error.
"""
import os
import statistics
import sys
import time
import urllib.request

from bench_lib import ROOT, build_release, parse_options
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "desktop"))
from desktop_session import Desktop, Program, run_isolated, wait_for  # noqa

PORT = 18923
GOAL_START_MS = 300
GOAL_IDLE_MIB = 60


def answers():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/health", timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def process_tree(pid):
    """pid and every descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pid):
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total


def settle(pid, seconds=2.0):
    """PSS once it stopped growing for a while."""
    last, stable_since = pss_kib(pid), time.monotonic()
    deadline = time.monotonic() + 20
    while time.monotonic() - stable_since < seconds and time.monotonic() < deadline:
        time.sleep(0.2)
        now = pss_kib(pid)
        if abs(now - last) > 256:
            last, stable_since = now, time.monotonic()
    return last


def start_and_time(desktop, binary, env):
    t0 = time.monotonic()
    p = Program(desktop, binary, env=env)
    while not answers():
        if p.proc.poll() is not None:
            raise SystemExit(f"{binary} ended: {p.stderr()}")
        if time.monotonic() - t0 > 30:
            raise SystemExit(f"{binary} did not answer")
        time.sleep(0.002)
    return p, (time.monotonic() - t0) * 1000


def main():
    a = parse_options(__doc__, rounds=5)
    run_isolated()
    if not a.no_build:
        build_release(a.build_dir)
    program = os.path.join(a.build_dir, "ve-reraraded")
    server = os.path.join(a.build_dir, "dedu_api_server")

    res = {"program_ms": [], "server_ms": [], "idle": [], "opened": [], "server_pss": []}
    for r in range(a.rounds):
        with Desktop() as d:
            s, ms = start_and_time(d, server, d.app_env())
            res["server_ms"].append(ms)
            res["server_pss"].append(settle(s.proc.pid))
            s.stop()
            wait_for(lambda: not answers(), what="the server to stop")

            p, ms = start_and_time(d, program, d.app_env())
            res["program_ms"].append(ms)
            d.tray_icon_centre()
            res["idle"].append(settle(p.proc.pid))
            x, y = d.tray_icon_centre()
            d.click(x, y, 1)
            wait_for(lambda: d.visible_windows("dedu · 设置"), what="the settings window")
            time.sleep(1)
            res["opened"].append(settle(p.proc.pid, 3.0))
            p.stop()
        print(f"  round {r + 1}: program {res['program_ms'][-1]:.0f} ms, idle {res['idle'][-1] / 1024:.1f} MiB, "
              f"opened {res['opened'][-1] / 1024:.1f} MiB; API-only server {res['server_ms'][-1]:.0f} ms, "
              f"{res['server_pss'][-1] / 1024:.1f} MiB")

    med = {k: statistics.median(v) for k, v in res.items()}
    start_ok = med["program_ms"] <= GOAL_START_MS
    idle_ok = med["idle"] / 1024 <= GOAL_IDLE_MIB
    print(f"== medians of {a.rounds} rounds")
    print(f"  start until /health answers: {med['program_ms']:.0f} ms (goal <= {GOAL_START_MS}) "
          f"{'PASS' if start_ok else 'FAIL'}; API-only server {med['server_ms']:.0f} ms "
          f"(ratio {med['program_ms'] / med['server_ms']:.1f})")
    print(f"  PSS, window never opened: {med['idle'] / 1024:.1f} MiB (goal <= {GOAL_IDLE_MIB}) "
          f"{'PASS' if idle_ok else 'FAIL'}; after one opening: {med['opened'] / 1024:.1f} MiB; "
          f"API-only server {med['server_pss'] / 1024:.1f} MiB")
    print(f"VERDICT: {'PASS' if start_ok and idle_ok else 'FAIL'}")


if __name__ == "__main__":
    main()
