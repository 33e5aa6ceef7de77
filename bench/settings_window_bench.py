#!/usr/bin/env python3
"""settings_window_bench.py: the settings window's first opening by a tray
click until the page is on the screen with live values, and a second opening
after the window was closed. The reference, in the same round, is the desktop
layer's probe program opening its window with a one-paragraph page (first and
second opening). Runs on a private desktop (Xvfb, bus, tray host, notification
daemon) in a private network namespace (root).

"On the screen with live values" is read from the window's pixels: the
service dot is drawn red (#e74c3c) until the first status arrives and teal
(#16a085, also the check button's colour) after it, so the page counts as
shown once it has teal and no red. The probe's page counts as shown once its
teal heading is drawn.

    bench/settings_window_bench.py [--short] [--rounds 5] [--build-dir build-bench] [--no-build]

--short: one round. Each option is also a BENCH_* variable (BENCH_ROUNDS,
BENCH_BUILD_DIR, BENCH_NO_BUILD=1; flags win).
Goals: first opening <= 1.5 s, second opening <= 150 ms.
Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
failed to run, 2 on a usage error.
"""
import glob
import json
import os
import statistics
import subprocess
import sys
import time

from bench_lib import ROOT, build_release, parse_options
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "desktop"))
from desktop_session import PORT, TITLE, Desktop, Program, port_open, run_isolated, send_close_request, wait_for  # noqa

GOAL_FIRST_MS = 1500
GOAL_SECOND_MS = 150
TEAL = bytes([0x85, 0xA0, 0x16])  # #16a085 as the server's 32-bit pixels hold it (blue first)
RED = bytes([0x3C, 0x4C, 0xE7])  # #e74c3c


class Screen:
    """Our own X connection: the window by its title, its pixels, and clicks."""

    def __init__(self, desktop):
        from Xlib import X, display
        self.X = X
        self.d = display.Display(desktop.display)
        self.root = self.d.screen().root
        self.name_atom = self.d.intern_atom("_NET_WM_NAME")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.polls = []  # the time of each look at the screen, in ms

    def close(self):
        self.d.close()

    def window(self, title):
        """The mapped top-level window with this title, or None."""
        from Xlib import error
        for w in self.root.query_tree().children:
            try:
                if w.get_attributes().map_state != self.X.IsViewable:
                    continue
                prop = w.get_full_property(self.name_atom, self.utf8)
            except error.XError:
                continue
            if prop and prop.value.decode("utf-8", "replace") == title:
                return w
        return None

    def shows(self, w, want, avoid=None):
        """Whether the window's pixels hold `want` and not `avoid`."""
        from Xlib import error
        try:
            g = w.get_geometry()
            data = w.get_image(0, 0, g.width, g.height, self.X.ZPixmap, 0xFFFFFFFF).data
        except error.XError:
            return False
        return want in data and (avoid is None or avoid not in data)

    def click(self, x, y):
        from Xlib.ext import xtest
        xtest.fake_input(self.d, self.X.MotionNotify, x=x, y=y)
        self.d.sync()
        t0 = time.monotonic()
        xtest.fake_input(self.d, self.X.ButtonPress, 1)
        xtest.fake_input(self.d, self.X.ButtonRelease, 1)
        self.d.sync()
        return t0


def until_shown(screen, title, want, avoid=None, timeout=20.0):
    """The times at which the window `title` was first mapped and first showed `want` without `avoid`."""
    deadline = time.monotonic() + timeout
    mapped = None
    while time.monotonic() < deadline:
        t = time.monotonic()
        w = screen.window(title)
        shown = w is not None and screen.shows(w, want, avoid)
        now = time.monotonic()
        screen.polls.append((now - t) * 1000)
        if w is not None and mapped is None:
            mapped = now
        if shown:
            return mapped, now
    raise SystemExit(f"the window {title!r} did not show its page")


def until_hidden(screen, title, close=None):
    def hidden():
        if screen.window(title) is None:
            return True
        if close:
            close()
        return False
    wait_for(hidden, interval=0.2, what="the window to hide")


def measure_probe(desktop, screen, probe):
    """First and second opening of the probe's window: (mapped, shown) in ms."""
    p = subprocess.Popen([probe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=desktop.app_env(), cwd=desktop.home, text=True)
    try:
        if not p.stdout.readline().startswith("ready "):
            raise SystemExit("the probe did not start")
        times = []
        for _ in range(2):
            t0 = time.monotonic()
            p.stdin.write("show\n")
            p.stdin.flush()
            times.append([(t - t0) * 1000 for t in until_shown(screen, TITLE, TEAL)])
            p.stdin.write("hide\n")
            p.stdin.flush()
            until_hidden(screen, TITLE)
        p.stdin.write("quit\n")
        p.stdin.flush()
        p.wait(10)
        return times
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def measure_program(desktop, screen, program):
    """First and second opening of the settings window by a tray click: (mapped, shown) in ms."""
    p = Program(desktop, program)
    try:
        wait_for(lambda: port_open(PORT) or p.proc.poll() is not None, what="the API port")
        if p.proc.poll() is not None:
            raise SystemExit(f"the program ended: {p.stderr()}")
        x, y = desktop.tray_icon_centre()
        time.sleep(1)  # start-up work done
        times = []
        for _ in range(2):
            t0 = screen.click(x, y)
            times.append([(t - t0) * 1000 for t in until_shown(screen, TITLE, TEAL, RED)])
            until_hidden(screen, TITLE, lambda: send_close_request(desktop, screen.window(TITLE).id))
            time.sleep(0.5)
        return times
    finally:
        p.stop()


def asset_sizes(build_dir):
    with open(os.path.join(build_dir, "ui", "embedded_assets.json")) as f:
        files = json.load(f)["files"]
    return sum(v["plain"] for v in files.values()), sum(v["compressed"] for v in files.values())


def main():
    a = parse_options(__doc__, rounds=5)
    run_isolated()
    if not a.no_build:
        build_release(a.build_dir)
    program = os.path.join(a.build_dir, "ve-reraraded")
    probes = glob.glob(os.path.join(a.build_dir, "**", "desktop_probe"), recursive=True)
    if not os.access(program, os.X_OK) or not probes:
        raise SystemExit(f"no ve-reraraded or desktop_probe in {a.build_dir}")

    res = {"first": [], "second": [], "ref_first": [], "ref_second": [], "mapped": [], "ref_mapped": []}
    polls = []
    for r in range(a.rounds):
        with Desktop() as d:
            screen = Screen(d)
            try:
                # Alternate the order so that neither side always runs on a fresh desktop.
                order = [("program", measure_program, program), ("probe", measure_probe, probes[0])]
                for kind, measure, binary in order if r % 2 == 0 else reversed(order):
                    first, second = measure(d, screen, binary)
                    key = "" if kind == "program" else "ref_"
                    res[key + "mapped"].append(first[0])
                    res[key + "first"].append(first[1])
                    res[key + "second"].append(second[1])
            finally:
                polls += screen.polls
                screen.close()
        print(f"  round {r + 1}: settings window first {res['first'][-1]:.0f} ms (mapped at {res['mapped'][-1]:.0f}), "
              f"second {res['second'][-1]:.0f} ms; probe first {res['ref_first'][-1]:.0f} ms "
              f"(mapped at {res['ref_mapped'][-1]:.0f}), second {res['ref_second'][-1]:.0f} ms")

    med = {k: statistics.median(v) for k, v in res.items()}
    first_ok = med["first"] <= GOAL_FIRST_MS
    second_ok = med["second"] <= GOAL_SECOND_MS
    plain, compressed = asset_sizes(a.build_dir)
    print(f"== medians of {a.rounds} rounds")
    print(f"  first opening until the page shows live values: {med['first']:.0f} ms (goal <= {GOAL_FIRST_MS}) "
          f"{'PASS' if first_ok else 'FAIL'}; probe {med['ref_first']:.0f} ms "
          f"(ratio {med['first'] / med['ref_first']:.2f}); window mapped at {med['mapped']:.0f} ms, "
          f"probe's at {med['ref_mapped']:.0f} ms")
    print(f"  second opening: {med['second']:.0f} ms (goal <= {GOAL_SECOND_MS}) {'PASS' if second_ok else 'FAIL'}; "
          f"probe {med['ref_second']:.0f} ms (ratio {med['second'] / med['ref_second']:.2f})")
    print(f"  one look at the screen (the resolution of these figures): median {statistics.median(polls):.1f} ms, "
          f"at most {max(polls):.1f} ms")
    print(f"  page assets: {compressed} bytes compressed for {plain} bytes built "
          f"({100 * compressed / plain:.1f} %)")
    print(f"VERDICT: {'PASS' if first_ok and second_ok else 'FAIL'}")


if __name__ == "__main__":
    main()
