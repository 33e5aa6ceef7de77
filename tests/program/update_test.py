#!/usr/bin/env python3
"""Updates in the whole program: the test build of the program, whose update
settings point at an nginx on 127.0.0.1 inside the test's network namespace
(server.json beside the program names its port, certificate and the secret
key that packages are signed with). The silent check 30 s after start, a quit
before it, and the page's check and install buttons.

    update_test.py TEST_BUILD_PROGRAM [ARTIFACT_DIR] [unittest args]
"""
import base64
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "desktop"))
from desktop_session import IDENTIFIER, TITLE, TrayMenuTest, diagnostics, port_open, run_tests, wait_for  # noqa

SILENT_DELAY = 30
PLATFORM = "linux-x86_64"
NOTES = "修复若干问题"
OFFERED = "[qvzu] 发现新版本 1.2.0（当前 1.1.0）——endpoint 上线后接静默安装\n"
UNFINISHED = "[qvzu] 静默更新检查未完成: "


def untimed(value):
    """The text (or the texts in a reply) without libcurl's "after N ms", which varies."""
    if isinstance(value, tuple):
        return tuple(untimed(v) for v in value)
    return re.sub(r"after \d+ ms", "after N ms", value) if isinstance(value, str) else value


class UpdateServer:
    """nginx over HTTPS on the port of the test build, serving a folder; its
    access log has one "<target> <status>" line per request."""

    def __init__(self, root, settings):
        self.root = os.path.join(root, "update-server")
        self.www = os.path.join(self.root, "www")
        self.log = os.path.join(self.root, "access.log")
        self.port = settings["port"]
        os.makedirs(self.www)
        temp = "".join(f"  {t}_temp_path {self.root}/{t};\n"
                       for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off;\nmaster_process off;\nworker_processes 1;\npid {self.root}/nginx.pid;\n"
                    f"error_log {self.root}/error.log warn;\nevents {{ worker_connections 64; }}\n"
                    f"http {{\n  log_format plain '$request_uri $status';\n  access_log {self.log} plain;\n"
                    f"  default_type application/octet-stream;\n{temp}"
                    f"  server {{\n    listen 127.0.0.1:{self.port} ssl;\n"
                    f"    ssl_certificate {settings['cert']};\n    ssl_certificate_key {settings['key']};\n"
                    f"    root {self.www};\n  }}\n}}\n")
        self.proc = subprocess.Popen(["nginx", "-p", self.root, "-c", conf, "-e", f"{self.root}/error.log"])
        wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, what="nginx")
        if self.proc.poll() is not None:
            with open(os.path.join(self.root, "error.log")) as f:
                raise AssertionError("nginx did not start: " + f.read())

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def put(self, name, content):
        with open(os.path.join(self.www, name), "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)

    def requests(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class UpdateTest(TrayMenuTest):
    def setUp(self):
        super().setUp()
        with open(os.path.join(os.path.dirname(self.program), "server.json")) as f:
            self.settings = json.load(f)
        self.marker = os.path.join(self.desktop.root, "installer-ran")

    def serve(self):
        server = UpdateServer(self.desktop.root, self.settings)
        self.addCleanup(server.stop)
        return server

    def publish(self, server, version, package, notes=None):
        """The manifest offering `version` with `package` signed by the test build's key."""
        path = os.path.join(self.desktop.root, "package")
        with open(path, "wb") as f:
            f.write(package)
        subprocess.run(["minisign", "-S", "-s", self.settings["minisign_key"], "-m", path, "-x", path + ".minisig"],
                       check=True, capture_output=True)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": version, "pub_date": "2025-06-01T08:00:00Z",
                    "platforms": {PLATFORM: {"url": server.url("package.run"), "signature": signature}}}
        if notes is not None:
            manifest["notes"] = notes
        server.put("latest.json", json.dumps(manifest, ensure_ascii=False))
        server.put("package.run", package)

    def installer(self):
        m = self.marker
        return f"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{m}.tmp' && mv '{m}.tmp' '{m}'\n".encode()

    def download_dir(self):
        return os.path.join(self.desktop.xdg["XDG_DATA_HOME"], IDENTIFIER, "updates")

    # ------------------------------------------------------------ the page's update card

    def update_message(self, page):
        return page.evaluate("[...document.querySelectorAll('section.card')]"
                             ".find(s => s.querySelector('h2').textContent === '软件更新')"
                             ".querySelector('p').textContent")

    def buttons(self, page):
        return page.evaluate("[...document.querySelectorAll('button')].map(b => b.textContent.trim())")

    def press(self, page, label):
        """A mouse click on the page's button `label`, as the user makes it."""
        x, y = page.centre("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === %s)"
                           % json.dumps(label))
        g = self.desktop.window_geometry(wait_for(lambda: self.desktop.visible_windows(TITLE), what="the window")[0])
        self.desktop.click(g["X"] + x, g["Y"] + y)

    def check_by_button(self, page):
        before = self.update_message(page)
        self.press(page, "检查更新")
        return wait_for(lambda: (m := self.update_message(page)) != before and "检查更新" in self.buttons(page) and m,
                        timeout=30, what="the check's answer on the page")

    def silent_line(self, program, started):
        """Standard output once it holds a line, 30 s after the start; the
        error stream meanwhile gets nothing."""
        self.assertLess(time.monotonic() - started, SILENT_DELAY, "the page's part took too long for this test")
        self.assertEqual(program.stdout(), "")
        err = program.stderr()
        out = wait_for(program.stdout, timeout=SILENT_DELAY + 30, interval=0.2, what="the silent check's line")
        after = time.monotonic() - started
        self.assertGreaterEqual(after, SILENT_DELAY)
        self.assertLess(after, SILENT_DELAY + 10)
        self.assertEqual(program.stderr(), err)
        return out

    def assert_requests(self, server, expected):
        """nginx logs a request after its answer went out: waits a little for them."""
        try:
            wait_for(lambda: len(server.requests()) >= len(expected), timeout=5, what="the requests")
        finally:
            self.assertEqual(server.requests(), expected)

    def assert_no_diagnostics(self, program):
        self.assertEqual(diagnostics(program.stderr()), [])

    # ------------------------------------------------------------ tests

    def test_an_offered_release_checked_refused_installed_and_found_by_the_silent_check(self):
        server = self.serve()
        self.publish(server, "1.1.0", self.installer())
        started = time.monotonic()
        p, page = self.start_with_page()

        # Nothing newer.
        self.assertEqual(self.check_by_button(page), "已是最新版本（v1.1.0）。")
        self.assertEqual(page.invoke_text("check_for_updates"),
                         '{"available":false,"current_version":"1.1.0","version":null,"notes":null}')
        self.assertEqual(page.invoke("install_update"), (False, "当前已是最新版本"))

        # 1.2.0 offered, its package changed by one byte on the server.
        package = self.installer()
        self.publish(server, "1.2.0", package, NOTES)
        server.put("package.run", package[:-2] + b"#\n")
        self.assertEqual(self.check_by_button(page), "发现新版本 v1.2.0：" + NOTES)
        self.assertEqual(page.invoke_text("check_for_updates"),
                         '{"available":true,"current_version":"1.1.0","version":"1.2.0","notes":"%s"}' % NOTES)
        self.assertIn("安装新版本 v1.2.0", self.buttons(page))
        self.keep("update-offered.png")
        self.press(page, "安装新版本 v1.2.0")
        refused = wait_for(lambda: (m := self.update_message(page)).startswith("安装失败：") and m, timeout=30,
                           what="the refused install on the page")
        self.assertEqual(refused, "安装失败：更新包签名校验失败: 签名与文件内容不符")
        self.assertIn("安装新版本 v1.2.0", self.buttons(page), "the button is enabled again")
        self.keep("update-refused.png")
        self.assertIsNone(p.proc.poll(), "the program runs on")
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(os.listdir(self.download_dir()), [])

        # The silent check finds 1.2.0 and only writes its line.
        manifest, package_run = "/latest.json 200", "/package.run 200"
        requests = [manifest] * 6 + [package_run]  # three checks of 1.1.0, two of 1.2.0, the refused install
        self.assert_requests(server, requests)
        out = self.silent_line(p, started)
        self.assertEqual(out, OFFERED)
        self.assert_requests(server, requests + [manifest])
        self.assertEqual(os.listdir(self.download_dir()), [], "the silent check downloads nothing")

        # The good package: the installer runs from our folder, the program ends with 0.
        server.put("package.run", package)
        self.press(page, "安装新版本 v1.2.0")
        self.assertEqual(p.wait(30), 0)
        wait_for(lambda: os.path.exists(self.marker), what="the installer")
        with open(self.marker) as f:
            installer, *args = f.read().splitlines()
        self.assertEqual(os.path.dirname(installer), self.download_dir())
        self.assertEqual(args, ["--passive"])
        self.assertEqual(p.stdout(), OFFERED, "one line, once")
        self.assert_requests(server, requests + [manifest] * 2 + [package_run])
        self.assert_no_diagnostics(p)

    def test_with_the_server_down_the_buttons_and_the_silent_check_give_the_error_text(self):
        started = time.monotonic()
        p, page = self.start_with_page()
        message = self.check_by_button(page)
        self.assertTrue(message.startswith("检查更新失败："), message)
        error = message[len("检查更新失败："):]
        self.assertTrue(error.startswith("获取更新清单失败: "), error)
        self.assertEqual(untimed(page.invoke("check_for_updates")), (False, untimed(error)))
        self.assertNotIn("安装新版本", " ".join(self.buttons(page)), "no install button without a release")
        self.assertEqual(untimed(page.invoke("install_update")), (False, untimed(error)))
        self.keep("update-unreachable.png")

        out = self.silent_line(p, started)
        self.assertEqual(untimed(out), UNFINISHED + untimed(error) + "\n")
        self.assertIsNone(p.proc.poll())
        self.choose_menu_item("quit")
        self.assertEqual(p.wait(), 0)
        self.assertEqual(p.stdout(), out)
        self.assert_no_diagnostics(p)

    def test_a_quit_within_30_seconds_makes_no_request(self):
        server = self.serve()
        self.publish(server, "1.2.0", self.installer(), NOTES)
        started = time.monotonic()
        p = self.start()
        self.choose_menu_item("quit")
        self.assertEqual(p.wait(), 0)
        self.assertLess(time.monotonic() - started, SILENT_DELAY)
        self.assertEqual(server.requests(), [])
        self.assertEqual(p.stdout(), "")
        self.assert_no_diagnostics(p)


if __name__ == "__main__":
    run_tests()
