#!/usr/bin/env python3
"""Starts the Windows program file and asks its API for /health.

    program_test.py WINE PROGRAM.exe

The loader refuses a program whose manifest it cannot read, so a program
that answers also shows that its resources load. Binds the fixed port: run
in a network namespace of its own.
"""
import json
import re
import socket
import subprocess
import sys
import time

PORT = 18923


def get_health():
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), json.loads(body)


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    try:
        get_health()
        sys.exit("something already answers on port %d" % PORT)
    except OSError:
        pass
    program = subprocess.Popen([wine, exe])
    try:
        deadline = time.monotonic() + 60
        while True:
            if program.poll() is not None:
                sys.exit("the program ended with %#x before answering" % (program.returncode & 0xFFFFFFFF))
            try:
                status, reply = get_health()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("no answer on port %d within 60 s" % PORT)
                time.sleep(0.2)
        print(status, reply)
        ok = (status == "HTTP/1.1 200 OK" and reply["code"] == 0 and reply["message"] == "ok" and
              reply["data"]["app"] == "ve-reraraded" and reply["data"]["version"] == "1.1.0" and
              re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", reply["data"]["running_since"]))
        if not ok:
            sys.exit("unexpected /health answer")
    finally:
        program.kill()
        program.wait()


if __name__ == "__main__":
    main()
