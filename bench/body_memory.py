#!/usr/bin/env python3
"""body_memory.py: the API server's peak memory while many large request
bodies arrive at once, one shape of body after another. Each shape runs
against a server of its own (so its peak resident set, VmHWM, is that
shape's), in a private network namespace (root): first one body alone (the reference), then 16 bodies of about
90 MiB in parallel, each on a connection of its own.

    bench/body_memory.py [--short] [--rounds 1] [--build-dir build-bench] [--no-build]

--short: 8 bodies in parallel instead of 16. Each option is also a BENCH_*
variable (BENCH_ROUNDS, BENCH_BUILD_DIR, BENCH_NO_BUILD=1; flags win).
Goals, for every shape: the peak stays under 512 MiB (twice the server's body
budget of 256 MiB), and every body refused for the budget gets its 503 text.
Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
failed to run, 2 on a usage error.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_lib import ROOT, build_release, parse_options
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "desktop"))
from desktop_session import run_isolated  # noqa: E402

PORT = 18923
ORIGIN = "http://localhost:5555"
MIB = 1024 * 1024
SIZE = 90 * MIB
GOAL_PEAK_MIB = 512
BUDGET_TEXT = ("Failed to buffer the request body: the server is receiving too much at once; "
               "try again later")


def padded(head, tail, size=SIZE):
    """head + filler + tail, `size` bytes in all."""
    return head + b"x" * (size - len(head) - len(tail)) + tail


def base64_filler(n):
    return b"A" * (n // 4 * 4)


def shapes():
    half = base64_filler(SIZE // 2 - 100)
    whole = base64_filler(SIZE - 200)
    return [
        ("pictures, extra member pad", "/api/images/save",
         padded(b'{"mode":"data","filename":"a.png","data_url":"data:;base64,AAAA","pad":"', b'"}')),
        ("pictures, 90 MiB url", "/api/images/save", padded(b'{"mode":"url","filename":"a.png","url":"', b'"}')),
        ("pictures, escaped key data\\u005furl", "/api/images/save",
         b'{"mode":"data","filename":"a.png","data\\u005furl":"data:;base64,' + whole + b'"}'),
        ("pictures, data_url twice", "/api/images/save",
         b'{"mode":"data","filename":"a.png","data_url":"data:;base64,' + half +
         b'","data_url":"data:;base64,' + half + b'"}'),
        ("pictures, data: URL of 64 MiB (streamed)", "/api/images/save",
         b'{"mode":"data","filename":"a.png","data_url":"data:;base64,' + base64_filler(64 * MIB // 3 * 4) + b'"}'),
        ("folders, extra member pad", "/api/folders", padded(b'{"path":"big","pad":"', b'"}')),
        ("folders, 90 MiB path", "/api/folders", padded(b'{"path":"', b'"}')),
        ("downloads, extra member pad", "/api/downloads",
         padded(b'{"folder_name":"a","items":[{"url":"http://127.0.0.1:9/a","filename":"a"}],"pad":"', b'"}')),
        ("downloads, 90 MiB url", "/api/downloads",
         padded(b'{"folder_name":"a","items":[{"filename":"a","url":"', b'"}]}')),
        ("downloads, 90 MiB of small items", "/api/downloads", many_items()),
    ]


def many_items():
    item = b'{"url":"http://a","filename":"f"},'
    n = (SIZE - 40) // len(item)
    return b'{"folder_name":"a","items":[' + item * (n - 1) + item[:-1] + b']}'



def post(path, body):
    """(status, body text) of one POST on a connection of its own."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=120)
    try:
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {ORIGIN}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        s.sendall(head.encode())
        try:
            s.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the whole body was sent: the answer follows
        data = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            data += piece
    finally:
        s.close()
    head, _, text = data.partition(b"\r\n\r\n")
    if not head:
        return 0, ""
    return int(head.split()[1]), text.decode("utf-8", "replace")


def vm_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for {pid}")


def wait_listening(proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"the server ended: {proc.stderr.read().decode()}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the server did not listen")


def run(server, path, body, parallel):
    """Peak MiB and the answers of `parallel` bodies at once against a fresh server."""
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, QV_ASSISTANT_SAVE_ROOT=root)
        proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_listening(proc)
            answers = [None] * parallel

            def one(i):
                answers[i] = post(path, body)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(parallel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return vm_kib(proc.pid, "VmHWM") / 1024, answers
        finally:
            proc.terminate()
            proc.wait()


def summary(answers):
    counts = {}
    for status, _ in answers:
        counts[status] = counts.get(status, 0) + 1
    return ", ".join(f"{n} x {s}" for s, n in sorted(counts.items()))


def budget_texts_ok(answers):
    return all(text == BUDGET_TEXT for status, text in answers if status == 503)


def main():
    a = parse_options(__doc__, rounds=1)
    run_isolated()  # the fixed port is this run's own
    if not a.no_build:
        build_release(a.build_dir)
    server = os.path.join(a.build_dir, "dedu_api_server")
    parallel = 8 if a.short else 16
    ok = True
    print(f"== peak resident memory (VmHWM) of the API server; {parallel} bodies of about 90 MiB at once")
    for name, path, body in shapes():
        for r in range(a.rounds):
            alone, first = run(server, path, body, 1)
            peak, answers = run(server, path, body, parallel)
            texts = budget_texts_ok(answers)
            passed = peak < GOAL_PEAK_MIB and texts
            ok = ok and passed
            code = ""
            if answers and answers[0][0] != 503:
                try:
                    code = f", first answer code {json.loads(answers[0][1])['code']}"
                except (ValueError, KeyError):
                    code = ""
            print(f"  {name}: alone {alone:.0f} MiB ({summary(first)}); {parallel} at once {peak:.0f} MiB "
                  f"(ratio {peak / alone:.1f}; {summary(answers)}{code}; goal < {GOAL_PEAK_MIB} MiB"
                  f"{'' if texts else ', a 503 without the budget text'}) {'PASS' if passed else 'FAIL'}",
                  flush=True)
    print(f"VERDICT: {'PASS' if ok else 'FAIL'}")


if __name__ == "__main__":
    sys.exit(main())
