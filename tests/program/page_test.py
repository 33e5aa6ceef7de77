#!/usr/bin/env python3
"""The settings page in the whole program on a private desktop: the live
status it shows, the start-at-login box clicked on the screen, the policy that
keeps the page from the local API, and the permission check of the command
channel.

    page_test.py PROGRAM [ARTIFACT_DIR] [unittest args]
"""
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "desktop"))
from desktop_session import PORT, TITLE, ProgramTest, run_tests, wait_for  # noqa

OWN = "dedu://localhost/index.html"

# Reads what the page shows.
SHOWN = """(() => {
  const values = [...document.querySelectorAll('.kv dd')];
  const box = document.querySelector('input[type=checkbox]');
  return {
    title: document.title,
    sub: document.querySelector('.sub').textContent,
    values: values.map((e) => e.textContent),
    dot: values[2].querySelector('.dot').className,
    warn: document.querySelector('.warn')?.textContent ?? null,
    box: box.checked,
    busy: box.disabled,
  };
})()"""


def format_uptime(secs):
    hours, minutes, rest = secs // 3600, secs % 3600 // 60, secs % 60
    if hours:
        return f"{hours} 小时 {minutes} 分"
    return f"{minutes} 分 {rest} 秒" if minutes else f"{rest} 秒"


class Listener:
    """Accepts connections on a loopback port and counts them."""

    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


class SettingsPageTest(ProgramTest):
    def shown(self, page):
        return page.evaluate(SHOWN)

    def first_status(self, page):
        return wait_for(lambda: (s := self.shown(page))["values"][0] != "—" and s, what="the first status on the page")

    def test_the_window_shows_the_live_status(self):
        _, page = self.start_with_page()
        shown = self.first_status(page)
        status = json.loads(page.invoke_text("get_app_status"))
        self.assertEqual(shown["title"], TITLE)
        self.assertEqual(shown["sub"], f"禾森CRM 本地zu · v{status['version']}")
        version, uptime, service, root = shown["values"]
        self.assertEqual(version, status["version"])
        self.assertIn(uptime, [format_uptime(status["uptime_secs"] - d) for d in range(3)])
        self.assertEqual(service, f" 运行中 （127.0.0.1:{status['port']}）")
        self.assertEqual(shown["dot"], "dot ok")
        self.assertEqual(root, status["save_root"])
        self.assertIsNone(shown["warn"])
        self.assertIs(shown["box"], status["autostart_enabled"])
        self.assertIs(shown["box"], True)
        # The card follows the program: the uptime shown moves on.
        wait_for(lambda: self.shown(page)["values"][1] != uptime, what="the next refresh")
        self.keep("settings-page.png", self.desktop.visible_windows(TITLE)[0])

    def test_clicks_on_the_box_and_on_its_text_remove_and_create_the_login_entry(self):
        p, page = self.start_with_page()
        wait_for(lambda: self.shown(page)["box"], what="the ticked box")
        self.assertTrue(os.path.exists(self.login_entry()))
        wid = self.desktop.visible_windows(TITLE)[0]
        box = "document.querySelector('input[type=checkbox]')"
        text = ("(() => { const r = document.createRange();"
                " r.selectNode(document.querySelector('label.row').lastChild); return r; })()")
        for name, spot, wanted in [("the box", box, False), ("the box", box, True),
                                   ("the text", text, False), ("the text", text, True)]:
            with self.subTest(spot=name, wanted=wanted):
                g = self.desktop.window_geometry(wid)
                x, y = page.centre(spot)
                self.desktop.click(g["X"] + x, g["Y"] + y)
                wait_for(lambda: os.path.exists(self.login_entry()) == wanted, what="the login entry to follow")
                wait_for(lambda: (s := self.shown(page))["box"] == wanted and not s["busy"], what="the box")
                self.assertEqual(page.invoke("get_autostart_enabled"), (True, wanted))
        with open(self.login_entry()) as f:
            self.assertIn(p.proc.args[0], f.read())

    def test_the_page_cannot_reach_the_local_api(self):
        # Listeners of our own on the API port, taken before the program starts,
        # would see whatever the policy let through.
        listeners = [Listener("127.0.0.1", PORT), Listener("::1", PORT)]
        for listener in listeners:
            self.addCleanup(listener.close)
        _, page = self.start_with_page()
        shown = wait_for(lambda: (s := self.shown(page))["warn"] and s, what="the server warning")
        self.assertEqual(shown["dot"], "dot bad")
        self.assertEqual(shown["values"][2], f" 未运行 （127.0.0.1:{PORT}）")
        self.keep("settings-page-port-taken.png", self.desktop.visible_windows(TITLE)[0])
        self.assertGreater(listeners[0].accepted, 0, "the test's own probe reached the listener")
        before = [listener.accepted for listener in listeners]

        page.evaluate("window.__violations = [];"
                      "document.addEventListener('securitypolicyviolation',"
                      " (e) => __violations.push([e.effectiveDirective, e.blockedURI])); 1")
        api = f"http://127.0.0.1:{PORT}/health"
        rows = [
            ("fetch", f"fetch('{api}').then(() => 'answered', (e) => e.name)", "TypeError", api),
            ("fetch by name", f"fetch('http://localhost:{PORT}/health').then(() => 'answered', (e) => e.name)",
             "TypeError", f"http://localhost:{PORT}/health"),
            ("fetch by the channel's host name",
             f"fetch('http://dedu.localhost:{PORT}/health').then(() => 'answered', (e) => e.name)",
             "TypeError", f"http://dedu.localhost:{PORT}/health"),
            ("request", f"new Promise((ok) => {{ const x = new XMLHttpRequest(); x.open('GET', '{api}');"
             " x.onload = () => ok('answered'); x.onerror = () => ok('error'); x.send(); })", "error", api),
            ("web socket", f"new Promise((ok) => {{ const w = new WebSocket('ws://127.0.0.1:{PORT}/');"
             " w.onopen = () => ok('open'); w.onerror = () => ok('error'); })", "error", f"ws://127.0.0.1:{PORT}/"),
            ("picture", f"new Promise((ok) => {{ const i = new Image(); i.onload = () => ok('loaded');"
             f" i.onerror = () => ok('error'); i.src = '{api}'; }})", "error", api),
        ]
        for name, script, outcome, blocked in rows:
            with self.subTest(row=name):
                page.evaluate("__violations.length = 0")
                self.assertEqual(page.evaluate(script), outcome)
                got = wait_for(lambda: page.evaluate("__violations"), what="the policy violation")
                self.assertEqual(got[0][1], blocked)
                self.assertEqual(got[0][0], "img-src" if name == "picture" else "connect-src")
        self.assertEqual([listener.accepted for listener in listeners], before, "no request reached the API port")
        # The channel, which the policy admits, still answers.
        self.assertTrue(page.invoke("get_app_status")[0])

    def document_at(self, page, href):
        """Whether the page shows a loaded document at `href` (false while documents change)."""
        try:
            return page.evaluate("[location.href, document.readyState]") == [href, "complete"]
        except (AssertionError, OSError):
            return False

    def history(self, page):
        return [e["url"] for e in page.call("Page.getNavigationHistory")["entries"]]

    def test_the_window_keeps_the_settings_page(self):
        _, page = self.start_with_page()
        self.first_status(page)
        evil = "dedu://localhost/evil.html"

        # A page of our scheme that the store does not have is refused, from
        # DevTools and from the page, which keeps its document.
        page.call("Page.navigate", {"url": evil})
        self.assertEqual(self.history(page), [OWN])
        page.evaluate("window.__kept = true; location.href = '%s';"
                      " setTimeout(() => { location.href = '%s?next'; }, 0); 1" % (evil, OWN))
        wait_for(lambda: self.document_at(page, OWN + "?next"), what="the navigation after the refused one")
        self.assertEqual(self.history(page), [OWN, OWN + "?next"])
        self.first_status(page)

        # A load that fails (the scheme serves only GET) brings the page back.
        page.evaluate("window.__earlier = true; const f = document.createElement('form');"
                      " f.method = 'post'; f.action = '/index.html'; document.body.append(f); f.submit(); 1")
        wait_for(lambda: self.document_at(page, OWN) and page.evaluate("window.__earlier === undefined"),
                 what="the settings page after the failed load")
        self.assertEqual(self.shown(page)["title"], TITLE)
        self.first_status(page)
        self.keep("settings-page-after-failed-load.png", self.desktop.visible_windows(TITLE)[0])

        # No other document stays in the window: a navigation elsewhere is
        # refused, and a document the engine puts in without asking has the
        # page loaded again.
        blob = "URL.createObjectURL(new Blob(['<p>b</p>'], {type: 'text/html'}))"
        rows = [("about:blank from the page", "location.href = 'about:blank'", None),
                ("about:blank from DevTools", None, "about:blank"),
                ("about:srcdoc from the page", "location.href = 'about:srcdoc'", None),
                ("javascript: from the page", "location.href = \"javascript:'x'\"", None),
                ("blob: from the page", f"location.href = {blob}", None),
                ("data: from DevTools", None, "data:text/html,<p>d</p>"),
                ("another scheme from the page", "location.href = 'https://example.com/'", None)]
        for i, (name, script, url) in enumerate(rows):
            with self.subTest(name):
                page.evaluate("window.__earlier = true; 1")
                if script:
                    page.evaluate(script + "; 1")
                else:
                    page.call("Page.navigate", {"url": url})
                # A later navigation of the page's own goes through (a refused
                # one was taken before it); a new document has the page again.
                after = f"{OWN}?after{i}"
                try:
                    page.evaluate("window.__earlier && setTimeout(() => { location.href = '%s'; }, 0); 1" % after)
                except AssertionError:  # the document changed meanwhile
                    pass
                wait_for(lambda: self.document_at(page, after) or
                         (self.document_at(page, OWN) and page.evaluate("window.__earlier === undefined")),
                         what="the settings page")
                self.assertEqual(self.shown(page)["title"], TITLE)
                self.first_status(page)
                if name == "about:blank from the page":
                    self.keep("settings-page-after-about-blank.png", self.desktop.visible_windows(TITLE)[0])

        # Hidden and shown again, the window still has it.
        self.close_window()
        self.show_by_tray()
        self.assertTrue(page.evaluate("location.href").startswith(OWN))
        shown = self.first_status(page)
        self.assertIsNone(shown["warn"])
        self.keep("settings-page-shown-again.png", self.desktop.visible_windows(TITLE)[0])


class ChannelTest(ProgramTest):
    def test_granted_queries_answer_and_other_framework_commands_are_refused_by_name(self):
        _, page = self.start_with_page()
        self.assertEqual(page.invoke("window|is_visible"), (True, True))
        self.close_window()
        self.assertEqual(page.invoke("window|is_visible"), (True, False))
        self.assertEqual(page.invoke("window|is_visible", {"label": "other"}), (False, "window `other` not found"))

        refused = ["window|show", "window|set_title", "window|close", "app|hide", "webview|create",
                   "deep-link|get_current", "dialog|ask", "dialog|confirm", "shell|open", "window|"]
        for name in refused:
            with self.subTest(command=name):
                self.assertEqual(page.invoke(name, {"label": "main"}),
                                 (False, f"command {name} not allowed: not granted to window `main`"))
        self.assertFalse(self.window_shown(), "the refused show did not run")

        # A granted command passes the table; it has no body here.
        self.assertEqual(page.invoke("dialog|message", {"message": "x"}), (False, "command `dialog|message` not found"))

        # The application's commands are not looked up in the table.
        ok, status = page.invoke("get_app_status")
        self.assertTrue(ok, status)
        self.assertEqual(status["port"], PORT)
        self.assertEqual(page.invoke("get_autostart_enabled"), (True, True))
        self.assertEqual(page.invoke("show_main"), (True, None))
        wait_for(self.window_shown, what="the window")

    def test_content_that_is_not_our_page_gets_nothing(self):
        # The web engine offers DevTools no second page (Target.createTarget is
        # not supported), so other content can only come as a navigation or a
        # frame of the page.
        elsewhere = Listener("127.0.0.1", 0)
        self.addCleanup(elsewhere.close)
        other = f"http://127.0.0.1:{elsewhere.port}/"
        _, page = self.start_with_page()
        own = OWN

        for url in (other, "data:text/html,<p>x</p>", "dedu://localhost:1/index.html"):
            with self.subTest(navigation=url):
                page.call("Page.navigate", {"url": url})
                history = page.call("Page.getNavigationHistory")["entries"]
                self.assertEqual([e["url"] for e in history], [own])
                self.assertEqual(page.evaluate("location.href"), own)

        # A frame of another origin is refused by the policy; a sandboxed frame
        # holds content of no origin: it has no channel and cannot reach the page's.
        page.evaluate("window.__violations = [];"
                      "document.addEventListener('securitypolicyviolation',"
                      " (e) => __violations.push([e.effectiveDirective, e.blockedURI]));"
                      f"const f = document.createElement('iframe'); f.src = '{other}';"
                      "const s = document.createElement('iframe'); s.sandbox = 'allow-scripts'; s.srcdoc = '<p>x</p>';"
                      "document.body.append(f, s);"
                      "Promise.all([f, s].map((e) => new Promise((ok) => { e.onload = ok; })))")
        self.assertEqual(page.evaluate("__violations"), [["frame-src", other.rstrip("/")]])
        self.assertEqual(elsewhere.accepted, 0, "no request for the page of another origin")
        page.call("Runtime.enable")
        frames = {}
        for e in page.events:
            if e["method"] == "Runtime.executionContextCreated":
                got = page.call("Runtime.evaluate", {
                    "contextId": e["params"]["context"]["id"], "returnByValue": True,
                    "expression": "[location.href, typeof qt, typeof window.__DEDU__,"
                                  " (() => { try { return typeof parent.__DEDU__; } catch (e) { return e.name; } })()]"})
                href, *rest = got["result"]["value"]
                frames[href] = rest
        self.assertEqual(frames.pop(own), ["object", "object", "object"])
        self.assertEqual(frames.pop("about:srcdoc"), ["undefined", "undefined", "SecurityError"])
        for href, rest in frames.items():  # the refused frame's error page
            self.assertEqual(rest[:2], ["undefined", "undefined"], href)

        # A blank document, which the engine puts in without asking, gives
        # way to the page again, whose commands answer.
        page.evaluate("window.__earlier = true; 1")
        page.call("Page.navigate", {"url": "about:blank"})
        wait_for(lambda: page.evaluate(f"location.href === '{own}' && window.__earlier === undefined &&"
                                       " typeof window.__DEDU__ === 'object' && document.readyState === 'complete'"),
                 what="the page again")
        self.assertEqual(page.invoke("window|is_visible"), (True, True))


if __name__ == "__main__":
    run_tests()
