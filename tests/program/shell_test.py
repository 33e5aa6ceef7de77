#!/usr/bin/env python3
"""The whole program on a private desktop: start, tray, window, deep links,
second start, the page commands through the real channel, a batch download
with its folder dialog and notification, and a failed start.

    shell_test.py PROGRAM [ARTIFACT_DIR] [unittest args]
"""
import datetime
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "desktop"))
from desktop_session import (IDENTIFIER, MENU_TIMEOUT, PORT, TITLE, Program, ProgramTest, TrayMenuTest,  # noqa
                             port_open, run_tests, wait_for)

ORIGIN = "http://localhost:5555"


def api(method, path, body=None, origin=None):
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if origin:
        req.add_header("Origin", origin)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def threads_named(p, prefix):
    """The program's threads whose name starts with `prefix`."""
    n = 0
    for t in os.listdir(f"/proc/{p.proc.pid}/task"):
        try:
            with open(f"/proc/{p.proc.pid}/task/{t}/comm") as f:
                n += f.read().startswith(prefix)
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return n


def web_engine_mapped(p):
    with open(f"/proc/{p.proc.pid}/maps") as f:
        return "libQt6WebEngineCore" in f.read()


class StartTest(ProgramTest):
    def test_a_start_shows_no_window_answers_health_and_writes_the_login_entry(self):
        self.start()
        health = api("GET", "/health")
        self.assertEqual(health["code"], 0)
        self.assertEqual(health["data"]["version"], "1.1.0")
        self.assertTrue(self.login_enabled())
        self.assert_stays(lambda: not self.window_shown(), 1.0, "the window stays hidden")
        self.keep("tray.png")

    def test_the_start_text_under_an_offset_of_five_and_a_half_hours(self):
        self.start(TZ="IST-5:30")
        since = api("GET", "/health")["data"]["running_since"]
        self.assertRegex(since, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30$")

    def test_the_login_entry_is_enabled_again_at_every_start(self):
        os.makedirs(os.path.dirname(self.login_entry()))
        with open(self.login_entry(), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=dedu\nExec=/bin/false\nHidden=true\n")
        self.start()
        self.assertTrue(self.login_enabled())

    def test_a_failed_build_stops_with_the_message_and_an_abort(self):
        # A folder for the instance socket that others may enter is refused.
        os.makedirs(os.path.join(self.desktop.xdg["XDG_RUNTIME_DIR"], IDENTIFIER), mode=0o755)
        os.chmod(os.path.join(self.desktop.xdg["XDG_RUNTIME_DIR"], IDENTIFIER), 0o755)
        p = self.start(wait_api=False)
        self.assertEqual(p.wait(), -signal.SIGABRT)
        err = p.stderr()
        self.assertRegex(err, r"(?m)^dedu 启动失败: .+")
        self.assertFalse(port_open(PORT))
        self.assertFalse(self.window_shown())


class LogTest(TrayMenuTest):
    """One error stream, every line tagged; a start without a display."""

    def page_drawn(self):
        """The window shows more than a blank page: text in several shades."""
        out = subprocess.run(["import", "-display", self.desktop.display, "-window",
                              self.desktop.visible_windows(TITLE)[0], "-format", "%k", "info:"],
                             env=self.desktop.base_env(), capture_output=True, text=True)
        return out.returncode == 0 and int(out.stdout.strip() or 0) > 50

    def untagged(self, err):
        return [line for line in err.splitlines() if line and not line.startswith("[qvzu] ")]

    def test_every_line_of_a_start_with_the_window_opened_once_carries_the_tag(self):
        rows = [("default", {}, False),
                ("the web engine's information asked for", {"QT_LOGGING_RULES": "qt.webenginecontext.info=true"}, True)]
        for name, env, chatter in rows:
            with self.subTest(name):
                # Without the DevTools port, which has the web engine print a line of its own.
                p = self.start(**env)
                self.show_by_tray()
                wait_for(self.page_drawn, what="the page on the screen")
                self.close_window()
                self.choose_menu_item("quit")
                self.assertEqual(p.wait(), 0)
                err = p.stderr()
                self.assertEqual(self.untagged(err), [], err)
                self.assertNotIn("Sandboxing disabled by user.", err)
                self.assertEqual("[qvzu] qt.webenginecontext: " in err, chatter, err)
                wait_for(lambda: not port_open(PORT), what="the port to close")

    def test_a_start_without_a_display_stops_with_the_start_failure(self):
        env = self.desktop.app_env()
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(var, None)
        env.pop("QT_QPA_PLATFORM")  # Qt's own choice, as in a user's session
        p = Program(self.desktop, self.program, env=env, name="no-display")
        self.assertEqual(p.wait(), -signal.SIGABRT)
        err = p.stderr()
        lines = err.splitlines()
        self.assertRegex(lines[-1], r"^dedu 启动失败: \S.*", err)
        self.assertEqual(self.untagged(err), [lines[-1]], err)
        self.assertIn("could not connect to display", err)
        self.assertFalse(port_open(PORT))


class TrayTest(TrayMenuTest):
    def test_left_click_shows_and_focuses_the_window_and_closing_hides_it(self):
        p = self.start()
        self.assertFalse(web_engine_mapped(p), "the web engine is loaded when the window is first shown")
        self.show_by_tray()
        self.assertTrue(web_engine_mapped(p))
        wait_for(self.window_focused, what="the focus on the window")
        g = self.desktop.window_geometry(self.desktop.visible_windows(TITLE)[0])
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (720, 560))
        self.assertEqual((g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2), (640, 400), "centred")
        self.assertEqual(self.menu_windows(), [], "a left click opens no menu")

        self.close_window()
        self.assertEqual(api("GET", "/health")["code"], 0)
        self.show_by_tray()

    def test_right_click_opens_the_menu_and_its_items_act(self):
        p = self.start()
        self.open_menu()
        self.keep("tray-menu.png")
        self.assertFalse(self.window_shown(), "a right click does not show the window")
        self.desktop.xdotool("key", "Escape")
        wait_for(lambda: not self.menu_windows(), timeout=MENU_TIMEOUT, what="the menu to close")

        self.assertTrue(self.login_enabled())
        self.choose_menu_item("autostart")
        wait_for(lambda: not self.login_enabled(), what="the login entry to go")
        self.choose_menu_item("autostart")
        wait_for(self.login_enabled, what="the login entry to come back")

        self.choose_menu_item("show")
        wait_for(self.window_shown, what="the window")

        p.stop()

    def test_check_update_shows_the_window_and_sends_the_event(self):
        _, page = self.start_with_page()
        page.evaluate("window.__got = []; window.__DEDU__.listen('tray://check-update', e => window.__got.push(e.payload)); 1")
        self.close_window()
        self.choose_menu_item("check-update")
        wait_for(self.window_shown, what="the window")
        self.assertEqual(wait_for(lambda: page.evaluate("JSON.stringify(window.__got)") != "[]" and
                                  page.evaluate("JSON.stringify(window.__got)"), what="the event"), "[null]")

    def test_quit_ends_with_exit_code_0_and_closes_the_port(self):
        p = self.start()
        self.choose_menu_item("quit")
        self.assertEqual(p.wait(), 0)
        self.assertFalse(port_open(PORT))
        wait_for(lambda: self.desktop.window_geometry(
            self.desktop.xdotool("search", "--classname", "panel").split()[0])["WIDTH"] < 16,
            what="the tray icon to go")


class LinkTest(TrayMenuTest):
    def test_start_urls(self):
        rows = [("qvhelper://open", True), ("qvhelper://open/", False), ("qvhelper://open/x", False),
                ("qvhelper://open?x=1", False), ("QVHELPER://open", True), ("qvhelper://settings", False)]
        for url, shown in rows:
            with self.subTest(url=url):
                p = self.start(url)
                if shown:
                    wait_for(self.window_shown, what="the window")
                else:
                    self.assert_stays(lambda: not self.window_shown(), 1.5, "the window stays hidden")
                self.choose_menu_item("quit")
                self.assertEqual(p.wait(), 0)
                wait_for(lambda: not port_open(PORT), what="the port to close")

    def test_a_second_start_hands_over_and_brings_the_window_forward(self):
        first = self.start()
        for args in ([], ["qvhelper://open"], ["qvhelper://settings"]):
            with self.subTest(args=args):
                second = self.start(*args, wait_api=False)
                self.assertEqual(second.wait(), 0, second.stderr())
                wait_for(self.window_shown, what="the first instance's window")
                self.close_window()
        self.assertIsNone(first.proc.poll())
        panel = self.desktop.xdotool("search", "--classname", "panel").split()[0]
        self.assertLess(self.desktop.window_geometry(panel)["WIDTH"], 2 * 22, "one tray icon")

    def xdg_open(self, url):
        """xdg-open as a user's session without a desktop environment runs it (its generic path)."""
        out = open(os.path.join(self.desktop.root, "xdg-open.out"), "wb")
        self.addCleanup(out.close)
        p = subprocess.Popen(["xdg-open", url], env=self.desktop.app_env(), cwd=self.desktop.home,
                             stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def test_xdg_open_of_the_link_reaches_the_program_running_or_not(self):
        # The first start registers the scheme's handler, as after installation.
        first = self.start()
        handler = os.path.join(self.desktop.xdg["XDG_DATA_HOME"], "applications", f"{IDENTIFIER}-url-handler.desktop")
        with open(handler) as f:
            self.assertIn(f"\nExec={self.program} %u\n", f.read())
        opener = self.xdg_open("qvhelper://open")
        self.assertEqual(opener.wait(20), 0)
        wait_for(self.window_shown, what="the running instance's window")
        self.close_window()
        self.choose_menu_item("quit")
        self.assertEqual(first.wait(), 0)
        wait_for(lambda: not port_open(PORT), what="the port to close")

        # Not running: xdg-open starts the program with the link, which shows the window.
        opener = self.xdg_open("qvhelper://open")
        wait_for(lambda: port_open(PORT) or opener.poll() is not None, what="the program started by xdg-open")
        self.assertIsNone(opener.poll())
        wait_for(self.window_shown, what="the window of the started program")
        self.choose_menu_item("quit")
        self.assertEqual(opener.wait(20), 0)


class CommandTest(ProgramTest):
    def test_the_six_commands_through_the_channel(self):
        _, page = self.start_with_page()
        status_text = page.invoke_text("get_app_status")
        status = json.loads(status_text)
        self.assertEqual(list(status), ["autostart_enabled", "port", "running_since", "save_root", "server_running",
                                        "uptime_secs", "version"])
        self.assertEqual(status["running_since"], api("GET", "/health")["data"]["running_since"])
        self.assertEqual(status["port"], PORT)
        self.assertIs(status["server_running"], True)
        self.assertIs(status["autostart_enabled"], True)
        self.assertEqual(status["version"], "1.1.0")
        self.assertEqual(status["save_root"], os.path.join(self.desktop.downloads, "DEdu"))
        self.assertFalse(os.path.exists(status["save_root"]))
        wait_for(lambda: "1.1.0" in page.evaluate("document.body.innerText"), what="the page's status card")
        time.sleep(0.5)  # one more frame on the screen
        self.keep("settings-window.png")

        self.assertEqual(page.invoke("get_autostart_enabled"), (True, True))
        self.assertEqual(page.invoke("set_autostart", {"enabled": False}), (True, None))
        self.assertFalse(self.login_enabled())
        self.assertEqual(page.invoke("get_autostart_enabled"), (True, False))
        for args in ({"enabled": "true"}, {}, {"enable": True}):
            with self.subTest(args=args):
                ok, error = page.invoke("set_autostart", args)
                self.assertFalse(ok)
                self.assertIn("enabled", error)
                self.assertIn("set_autostart", error)
                self.assertFalse(self.login_enabled())
        self.assertEqual(page.invoke("set_autostart", {"enabled": True, "other": 1}), (True, None))
        self.assertTrue(self.login_enabled())
        self.assertEqual(page.invoke("set_autostart", {"enabled": True}), (True, None))

        for name in ("Get_App_Status", "GET_APP_STATUS", "show-main", "nope"):
            with self.subTest(name=name):
                ok, error = page.invoke(name)
                self.assertFalse(ok)
                self.assertIn("not found", error)

        self.close_window()
        self.assertEqual(page.invoke("show_main"), (True, None))
        wait_for(self.window_shown, what="the window")

        for name in ("check_for_updates", "install_update"):
            with self.subTest(name=name):
                ok, error = page.invoke(name)
                self.assertFalse(ok)
                self.assertIsInstance(error, str)
                self.assertTrue(error)

    def test_server_running_is_false_when_the_port_was_taken(self):
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", PORT))
        squatter.listen()
        self.addCleanup(squatter.close)
        p, page = self.start_with_page()
        status = wait_for(lambda: (s := json.loads(page.invoke_text("get_app_status"))) and
                          "[qvzu] 本地服务启动失败" in p.stderr() and s, what="the bind failure")
        self.assertIs(status["server_running"], False)
        self.assertEqual(status["port"], PORT)


class NameServer:
    """A name server on 127.0.0.1:53 (the test's own network namespace) that
    answers every query "no such name" and records the names asked for."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.names = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            labels, at = [], 12
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
                at += 1 + query[at]
            self.names.append(".".join(labels).lower())
            # The question back, flagged as an answer with NXDOMAIN.
            self.sock.sendto(query[:2] + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:at + 5], peer)

    def close(self):
        self.sock.close()


class UpdateEndpointTest(ProgramTest):
    def test_the_built_in_endpoint_under_invalid_is_never_looked_up(self):
        dns = NameServer()
        self.addCleanup(dns.close)
        conf = os.path.join(self.desktop.root, "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        # The test's mount namespace is its own (run_isolated).
        subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=True)
        subprocess.run(["getent", "ahosts", "control.dedu.test"], capture_output=True)
        wait_for(lambda: "control.dedu.test" in dns.names, what="the name server to see a lookup")
        dns.names.clear()

        p, page = self.start_with_page()
        refused = ("获取更新清单失败: Could not resolve host: updates.dedu.invalid"
                   " (a name under .invalid never resolves, RFC 6761; it was not looked up)")
        self.assertEqual(page.invoke("check_for_updates"), (False, refused))
        self.assertEqual(page.invoke("install_update"), (False, refused))
        out = wait_for(p.stdout, timeout=60, interval=0.2, what="the silent check's line")
        self.assertEqual(out, "[qvzu] 静默更新检查未完成: " + refused + "\n")
        self.assertEqual(dns.names, [], "the program asked the name server")


class FileServer:
    """Serves a folder on a loopback port of its own."""

    def __init__(self, folder):
        handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **kw)  # noqa
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DownloadTest(TrayMenuTest):
    def start_batch(self, name="批次A"):
        www = os.path.join(self.desktop.root, "www")
        os.makedirs(www, exist_ok=True)
        for i in range(2):
            with open(os.path.join(www, f"f{i}.jpg"), "wb") as f:
                f.write(os.urandom(1000))
        files = FileServer(www)
        self.addCleanup(files.close)
        items = [{"url": f"http://127.0.0.1:{files.port}/f{i}.jpg", "filename": f"f{i}.jpg"} for i in range(2)]
        reply = api("POST", "/api/downloads", {"folder_name": name, "items": items}, origin=ORIGIN)
        self.assertEqual(reply["code"], 0, reply)
        return reply["data"]["task_id"]

    def dialogs(self):
        """The folder dialogs on the screen."""
        ids = self.desktop.xdotool("search", "--onlyvisible", "--class", "ve-reraraded", check=False).split()
        out = []
        for w in ids:
            name = self.desktop.xdotool("getwindowname", w, check=False).strip()
            g = self.desktop.window_geometry(w, check=False)
            if name and name != TITLE and g and g["HEIGHT"] > 100:
                out.append(w)
        return out

    def dialog(self):
        return next(iter(self.dialogs()), None)

    def snapshot(self, task):
        return api("GET", f"/api/downloads/{task}", origin=ORIGIN)["data"]

    def final_of(self, task):
        return wait_for(lambda: (s := self.snapshot(task))["state"] in ("done", "error", "cancelled") and s,
                        timeout=30, what="the batch to end")

    def on_top(self, dialog):
        """Whether the dialog is above the shown window and has the keyboard focus."""
        window = self.desktop.visible_windows(TITLE)
        order = self.desktop.stacking()
        return (len(window) == 1 and int(window[0]) in order and int(dialog) in order and
                order.index(int(dialog)) > order.index(int(window[0])) and
                self.desktop.input_focus() == int(dialog))

    def type_folder(self, dialog, folder):
        self.desktop.xdotool("windowfocus", "--sync", dialog)
        self.desktop.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.desktop.xdotool("type", "--delay", "20", folder)
        self.desktop.xdotool("key", "Return")

    def test_a_batch_with_the_folder_typed_into_the_dialog(self):
        self.start()
        task = self.start_batch()
        dialog = wait_for(self.dialog, what="the folder dialog")
        self.assertTrue(self.window_shown(), "the window is shown around the dialog")
        self.keep("folder-dialog.png")
        target = os.path.join(self.desktop.home, "chosen")
        os.makedirs(target)
        self.type_folder(dialog, target)
        done = self.final_of(task)
        self.assertEqual(done["state"], "done", done)
        batch = "批次A_" + datetime.date.today().strftime("%y%m%d")
        folder = os.path.join(target, batch)
        self.assertEqual(sorted(os.listdir(folder)), ["f0.jpg", "f1.jpg"])
        wait_for(lambda: not self.window_shown(), what="the window to hide again")
        settings = os.path.join(self.desktop.xdg["XDG_DATA_HOME"], IDENTIFIER, "settings.json")
        with open(settings) as f:
            self.assertEqual(json.load(f)["last_download_dir"], target)
        note = wait_for(lambda: self.desktop.notifications(), what="the notification")
        self.assertEqual(note[-1][:2], ("dedu · 下载完成", batch + "：2 个素材已全部下载完成"))

    def test_the_folder_dialog_under_a_chinese_and_an_english_locale(self):
        for lang in ("zh_CN.UTF-8", "en_US.UTF-8"):
            with self.subTest(lang):
                p = self.start(LANG=lang, LC_ALL=lang, LANGUAGE=lang.split(".")[0])
                self.start_batch()
                dialog = wait_for(self.dialog, what="the folder dialog")
                self.desktop.xdotool("windowfocus", "--sync", dialog)
                time.sleep(0.5)  # one more frame on the screen
                self.keep(f"folder-dialog-{lang.split('.')[0]}.png", dialog)
                self.desktop.xdotool("key", "Escape")
                wait_for(lambda: not self.dialog(), what="the dialog to close")
                self.choose_menu_item("quit")
                self.assertEqual(p.wait(), 0)
                self.assertNotIn("UTF-8 compatible", p.stderr(), "the locale exists")
                wait_for(lambda: not port_open(PORT), what="the port to close")

    def test_escape_cancels_the_batch(self):
        self.start()
        task = self.start_batch()
        dialog = wait_for(self.dialog, what="the folder dialog")
        self.desktop.xdotool("windowfocus", "--sync", dialog)
        self.desktop.xdotool("key", "Escape")
        done = wait_for(lambda: (s := self.snapshot(task))["state"] != "waiting_folder" and s, what="the answer")
        self.assertEqual(done["state"], "cancelled")
        self.assertEqual(self.desktop.notifications(), [])

    def test_the_dialog_on_screen_stays_above_the_window_while_another_batch_waits(self):
        self.start()
        self.start_batch("A")
        first = wait_for(self.dialog, what="the first dialog")
        wait_for(lambda: self.on_top(first), what="the first dialog above the window, with the focus")
        # The second batch waits for its dialog and leaves the window alone.
        self.start_batch("B")
        self.assert_stays(lambda: self.on_top(first), 2.0, "the first dialog above the window, with the focus")
        self.keep("folder-dialog-after-a-second-batch.png")
        self.desktop.xdotool("key", "Escape")  # reaches the dialog that has the focus
        second = wait_for(lambda: next((w for w in self.dialogs() if w != first), None), what="the second dialog")
        wait_for(lambda: self.on_top(second), what="the second dialog above the window, with the focus")
        self.assertEqual(self.dialogs(), [second])
        self.desktop.xdotool("key", "Escape")
        wait_for(lambda: not self.dialogs(), what="the second dialog to close")
        wait_for(lambda: not self.window_shown(), what="the window to hide again")
        self.assert_stays(lambda: not self.window_shown(), 1.0, "the window stays hidden")

    def test_many_batches_get_one_dialog_at_a_time_and_the_shown_one_outlives_its_eviction(self):
        p = self.start()
        first = self.start_batch("V")
        # Opened while V is registered; it follows V after V has left the registry.
        events = urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{PORT}/api/downloads/{first}/events", headers={"Origin": ORIGIN}), timeout=30)
        self.addCleanup(events.close)
        shown = wait_for(self.dialog, what="V's dialog")
        items = [{"url": "http://127.0.0.1:9/x.jpg", "filename": "x.jpg"}]
        tasks = []
        for i in range(54):
            reply = api("POST", "/api/downloads", {"folder_name": f"b{i}", "items": items}, origin=ORIGIN)
            self.assertEqual(reply["code"], 0, reply)
            tasks.append(reply["data"]["task_id"])
        evicted, waiting = [first] + tasks[:4], set(tasks[4:])  # the registry keeps 50
        for task in evicted:
            with self.assertRaises(urllib.error.HTTPError) as gone:
                self.snapshot(task)
            self.assertEqual(gone.exception.code, 404)
        # V's dialog stays on the screen, and answering it runs V to its end.
        self.assert_stays(lambda: self.dialogs() == [shown], 1.0, "V's dialog stays")
        target = os.path.join(self.desktop.home, "chosen")
        os.makedirs(target)
        self.type_folder(shown, target)
        final = None
        for line in events:
            if line.startswith(b"data: "):
                snapshot = json.loads(line[6:])
                if snapshot["state"] in ("done", "error", "cancelled"):
                    final = snapshot
                    break
        self.assertEqual(final["state"], "done", final)
        self.assertEqual(os.path.dirname(final["folder"]), target)
        self.assertEqual(sorted(os.listdir(final["folder"])), ["f0.jpg", "f1.jpg"])
        # Each dialog shown then answers one registered task; none is left for
        # the evicted ones that only waited.
        while waiting:
            shown = wait_for(self.dialogs, what="the next dialog")
            self.assertEqual(len(shown), 1, "one dialog at a time")
            if len(waiting) == 50:
                self.keep("folder-dialog-of-many.png")
            # The shown dialog's file-system model has a thread (the one before
            # it may still be going away); the waiting ones have none.
            wait_for(lambda: threads_named(p, "QFileInfoGather") <= 1, what="one dialog's thread")
            self.desktop.xdotool("windowfocus", "--sync", shown[0])
            self.desktop.xdotool("key", "Escape")
            answered = wait_for(lambda: {t for t in waiting if self.snapshot(t)["state"] != "waiting_folder"},
                                what="the answered task")
            self.assertEqual([self.snapshot(t)["state"] for t in answered], ["cancelled"])
            waiting -= answered
            wait_for(lambda: shown[0] not in self.dialogs(), what="the dialog to close")
        self.assert_stays(lambda: not self.dialogs(), what="no dialog for the evicted tasks")

    def test_on_a_fresh_account_the_dialog_opens_in_the_pictures_folder(self):
        # No user-dirs.dirs, as on a minimal desktop; ~/Pictures exists.
        os.remove(os.path.join(self.desktop.xdg["XDG_CONFIG_HOME"], "user-dirs.dirs"))
        self.start()
        task = self.start_batch("fresh")
        dialog = wait_for(self.dialog, what="the folder dialog")
        self.desktop.xdotool("windowfocus", "--sync", dialog)
        time.sleep(0.5)  # one more frame on the screen
        self.keep("folder-dialog-fresh-account.png", dialog)
        self.desktop.xdotool("key", "Return")  # takes the folder the dialog opened in
        done = self.final_of(task)
        self.assertEqual(done["state"], "done", done)
        self.assertEqual(os.path.dirname(done["folder"]), self.desktop.pictures)
        self.assertTrue(os.path.basename(done["folder"]).startswith("fresh_"), done["folder"])

    def test_quit_while_the_dialog_is_open_exits_promptly_with_0(self):
        p = self.start()
        self.start_batch()
        wait_for(self.dialog, what="the folder dialog")
        self.choose_menu_item("quit")
        self.assertEqual(p.wait(10), 0)
        self.assertFalse(port_open(PORT))


if __name__ == "__main__":
    run_tests()
