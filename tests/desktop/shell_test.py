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
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "desktop"))
from desktop_session import IDENTIFIER, MENU_TIMEOUT, PORT, TITLE, ProgramTest, TrayMenuTest, port_open, run_tests, wait_for  # noqa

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
                          "[qvzu]" in p.stderr() and s, what="the bind failure")
        self.assertIs(status["server_running"], False)
        self.assertEqual(status["port"], PORT)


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

    def dialog(self):
        ids = self.desktop.xdotool("search", "--onlyvisible", "--class", "ve-reraraded", check=False).split()
        for w in ids:
            name = self.desktop.xdotool("getwindowname", w, check=False).strip()
            g = self.desktop.window_geometry(w, check=False)
            if name and name != TITLE and g and g["HEIGHT"] > 100:
                return w
        return None

    def snapshot(self, task):
        return api("GET", f"/api/downloads/{task}", origin=ORIGIN)["data"]

    def test_a_batch_with_the_folder_typed_into_the_dialog(self):
        self.start()
        task = self.start_batch()
        dialog = wait_for(self.dialog, what="the folder dialog")
        self.assertTrue(self.window_shown(), "the window is shown around the dialog")
        self.keep("folder-dialog.png")
        target = os.path.join(self.desktop.home, "chosen")
        os.makedirs(target)
        self.desktop.xdotool("windowfocus", "--sync", dialog)
        self.desktop.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.desktop.xdotool("type", "--delay", "20", target)
        self.desktop.xdotool("key", "Return")
        done = wait_for(lambda: (s := self.snapshot(task))["state"] in ("done", "error", "cancelled") and s,
                        timeout=30, what="the batch to end")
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

    def test_escape_cancels_the_batch(self):
        self.start()
        task = self.start_batch()
        dialog = wait_for(self.dialog, what="the folder dialog")
        self.desktop.xdotool("windowfocus", "--sync", dialog)
        self.desktop.xdotool("key", "Escape")
        done = wait_for(lambda: (s := self.snapshot(task))["state"] != "waiting_folder" and s, what="the answer")
        self.assertEqual(done["state"], "cancelled")
        self.assertEqual(self.desktop.notifications(), [])

    def test_quit_while_the_dialog_is_open_exits_promptly_with_0(self):
        p = self.start()
        self.start_batch()
        wait_for(self.dialog, what="the folder dialog")
        self.choose_menu_item("quit")
        self.assertEqual(p.wait(10), 0)
        self.assertFalse(port_open(PORT))


if __name__ == "__main__":
    run_tests()
