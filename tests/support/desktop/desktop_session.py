"""A private desktop for tests of the whole program: Xvfb, a session bus, a
tray host (trayer), a notification daemon (dunst) and temporary HOME and XDG
folders. The tests run inside a private network namespace (see run_isolated),
so the fixed port 18923 is their own.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 18923
DEVTOOLS_PORT = 9222
TITLE = "dedu · 设置"
IDENTIFIER = "com.vexo.ve-reraraded"
MENU = ["show", "check-update", "autostart", "quit"]
MENU_ROW = 22  # pixels per item of the tray menu at the default font
# A loaded machine may take long to map the tray menu; its window is awaited,
# up to this bound.
MENU_TIMEOUT = 90.0
DOUBLE_CLICK_INTERVAL = 0.5  # Qt's 400 ms and a margin


def run_isolated():
    """Re-runs this process in a private network namespace with lo up (root).

    The X sockets' folder is private too: the abstract sockets are per network
    namespace, but the socket files in /tmp/.X11-unix are shared, and a client
    that finds one of another namespace's servers there would talk to it."""
    if os.environ.get("DEDU_TEST_NETNS") == "1":
        return
    if shutil.which("unshare") is None or os.geteuid() != 0:
        sys.exit("desktop tests need root and unshare for a private network namespace")
    env = dict(os.environ, DEDU_TEST_NETNS="1")
    setup = "ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 x11 /tmp/.X11-unix"
    cmd = ["unshare", "-n", "-m", "--", "sh", "-c", setup + ' && exec "$0" "$@"', sys.executable] + sys.argv
    os.execvpe("unshare", cmd, env)


def wait_for(predicate, timeout=20.0, what="condition", interval=0.05):
    """Polls predicate until it returns a true value; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Desktop:
    """Xvfb + session bus + trayer + dunst, and a home of its own."""

    def __init__(self, width=1280, height=800):
        self.width, self.height = width, height
        self.root = tempfile.mkdtemp(prefix="dedu-desktop-")
        self.procs = []
        self.home = os.path.join(self.root, "home")
        self.xdg = {
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
        }
        for d in [self.home, *self.xdg.values()]:
            os.makedirs(d, exist_ok=True)
        os.chmod(self.xdg["XDG_RUNTIME_DIR"], 0o700)
        self.downloads = os.path.join(self.home, "Downloads")
        self.pictures = os.path.join(self.home, "Pictures")
        os.makedirs(self.downloads)
        os.makedirs(self.pictures)
        with open(os.path.join(self.xdg["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\nXDG_PICTURES_DIR="$HOME/Pictures"\n')
        self.display = None
        self.bus = None
        self.last_press = (None, 0.0)  # button and time of the last click

    # ------------------------------------------------------------ services

    def start(self):
        r, w = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.width}x{self.height}x24",
                     "-nolisten", "tcp", "-noreset"], pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
                          stdout=subprocess.PIPE)
        self.bus = bus.stdout.readline().decode().strip()
        base = self.base_env()
        self._spawn(["dunst"], env=base)
        wait_for(lambda: self._bus_has("org.freedesktop.Notifications"), what="the notification daemon")
        self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                     "--transparent", "false", "--tint", "0x404040", "--SetDockType", "true", "--expand", "true"],
                    env=base)
        wait_for(lambda: self.xdotool("search", "--classname", "panel", check=False).strip(), what="the tray host")
        return self

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        self.procs.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, argv, env=None, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=env or dict(os.environ), **kw)
        self.procs.append(p)
        return p

    def base_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QT_", "DBUS_", "WAYLAND"))}
        env.update(self.xdg)
        env.update({"HOME": self.home, "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus,
                    "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"})
        return env

    def app_env(self, **extra):
        """The environment of the program: X11, our bus, the web engine without its sandbox (root)."""
        env = self.base_env()
        env.update({"QT_QPA_PLATFORM": "xcb", "QTWEBENGINE_DISABLE_SANDBOX": "1"})
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def _bus_has(self, name):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                             env=self.base_env(), capture_output=True, text=True)
        return "boolean true" in out.stdout

    # ------------------------------------------------------------ X helpers

    def xdotool(self, *args, check=True):
        out = subprocess.run(["xdotool", *args], env=self.base_env(), capture_output=True, text=True)
        if check and out.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)}: {out.stderr.strip()}")
        return out.stdout

    def visible_windows(self, name):
        """Ids of the mapped windows whose title is `name`."""
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{name}$", check=False)
        return [w for w in out.split()]

    def window_geometry(self, wid, check=True):
        """X, Y, WIDTH, HEIGHT of the window; None when it is gone (check=False)."""
        out = self.xdotool("getwindowgeometry", "--shell", wid, check=check)
        if not out.strip():
            return None
        return {k: int(v) for k, v in (line.split("=") for line in out.split()) if k != "SCREEN"}

    def tray_icon_centre(self):
        """The centre of the tray host, which holds one icon."""
        def embedded():
            ids = self.xdotool("search", "--classname", "panel", check=False).split()
            if not ids:
                return None
            g = self.window_geometry(ids[0])
            return g if g["WIDTH"] >= 16 else None  # an empty panel is a few pixels wide
        g = wait_for(embedded, what="an icon in the tray")
        return g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2

    def click(self, x, y, button=1):
        # Qt reads a press of the same button within its double-click interval
        # as a double click (which opens no tray menu): clicks stay further apart.
        last_button, last_time = self.last_press
        if last_button == button:
            time.sleep(max(0.0, last_time + DOUBLE_CLICK_INTERVAL - time.monotonic()))
        # mousemove --sync waits for a motion event, which a move to where the
        # pointer already is never brings.
        here = dict(line.split("=") for line in self.xdotool("getmouselocation", "--shell").split())
        move = [] if (int(here["X"]), int(here["Y"])) == (x, y) else ["mousemove", "--sync", str(x), str(y)]
        self.xdotool(*move, "click", str(button))
        self.last_press = (button, time.monotonic())

    def stacking(self):
        """The ids of the mapped top-level windows, bottom first: the X server's
        own order (XQueryTree), which needs no window manager."""
        from Xlib import X, display
        d = display.Display(self.display)
        try:
            return [c.id for c in d.screen().root.query_tree().children
                    if c.get_attributes().map_state == X.IsViewable]
        finally:
            d.close()

    def input_focus(self):
        """The id of the window that has the keyboard focus (0 or 1: none, the pointer's)."""
        from Xlib import display
        d = display.Display(self.display)
        try:
            focus = d.get_input_focus().focus
            return focus if isinstance(focus, int) else focus.id
        finally:
            d.close()

    def screenshot(self, path, window="root"):
        subprocess.run(["import", "-display", self.display, "-window", window, path], env=self.base_env(),
                       check=True, capture_output=True)

    # ------------------------------------------------------------ notifications

    def notifications(self):
        """(summary, body, appname) of the notifications dunst received, oldest first."""
        env = self.base_env()
        subprocess.run(["dunstctl", "close-all"], env=env, capture_output=True)
        out = subprocess.run(["dunstctl", "history"], env=env, capture_output=True, text=True).stdout
        if not out.strip():
            return []
        items = json.loads(out)["data"][0]
        got = [(n["summary"]["data"], n["body"]["data"], n["appname"]["data"]) for n in items]
        return list(reversed(got))


# ------------------------------------------------------------ the program

class Program:
    """One run of the program on a Desktop, with its output in files."""

    def __init__(self, desktop, binary, args=(), env=None, name="app"):
        self.desktop = desktop
        self.out_path = os.path.join(desktop.root, f"{name}.out")
        self.err_path = os.path.join(desktop.root, f"{name}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary, *args], env=env or desktop.app_env(), cwd=desktop.home,
                                         stdout=out, stderr=err)

    def wait(self, timeout=20):
        return self.proc.wait(timeout)

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def send_close_request(desktop, wid):
    """WM_DELETE_WINDOW to the window, as a window manager sends it for the close button."""
    from Xlib import X, display, protocol
    d = display.Display(desktop.display)
    try:
        w = d.create_resource_object("window", int(wid))
        ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
                                          data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        d.sync()
    finally:
        d.close()


def diagnostics(err):
    """The program's tagged lines in an error stream, without Qt's report of the DevTools port a test opened."""
    return [line for line in err.splitlines() if line.startswith("[qvzu] ") and
            not line.startswith("[qvzu] Remote debugging server started successfully.")]


def devtools_targets(port):
    """The targets the web engine lists on its DevTools port; [] while it does not answer."""
    import urllib.request
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2) as r:
            return json.load(r)
    except OSError:
        return []


class Page:
    """Script evaluation in the program's web view over the DevTools protocol."""

    def __init__(self, port, url_prefix="dedu://localhost/"):
        import websocket

        page = wait_for(lambda: next((p for p in devtools_targets(port) if p.get("url", "").startswith(url_prefix)),
                                     None), what="the settings page in the web view")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=20)
        self.next_id = 0
        self.events = []  # DevTools events received so far, oldest first
        wait_for(lambda: self.evaluate("typeof window.__DEDU__ === 'object' && document.readyState === 'complete'"),
                 what="the page's command channel")

    def call(self, method, params=None):
        """The result of one DevTools method; raises on a protocol error."""
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                break
            if "method" in msg:
                self.events.append(msg)
        if "error" in msg:
            raise AssertionError(f"{method}: {msg['error']}")
        return msg["result"]

    def evaluate(self, expression):
        """The value of the expression (a promise is awaited); raises on a script error."""
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"script error: {result['exceptionDetails']}")
        return result["result"].get("value")

    def centre(self, expression):
        """The centre, in the view's pixels, of what the expression gives: an element or a range."""
        x, y = self.evaluate("(() => { const r = (%s).getBoundingClientRect();"
                             " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % expression)
        return round(x), round(y)

    def invoke(self, command, args=None):
        """(True, value) or (False, error) of a command call from the page."""
        return tuple(self.evaluate(
            "window.__DEDU__.invoke(%s, %s).then(v => [true, v], e => [false, e])"
            % (json.dumps(command), json.dumps(args or {}))))

    def invoke_text(self, command, args=None):
        """The resolved value as JSON text, keys in the order the page got them."""
        return self.evaluate("window.__DEDU__.invoke(%s, %s).then(v => JSON.stringify(v))"
                             % (json.dumps(command), json.dumps(args or {})))

    def close(self):
        self.ws.close()


# ------------------------------------------------------------ whole-program tests

class ProgramTest(unittest.TestCase):
    """A fresh desktop per test; the program and the artefact folder come from run_tests."""

    program = None
    artifacts = None

    def setUp(self):
        self.desktop = Desktop().start()
        self.addCleanup(self.desktop.stop)
        self.programs = []

    def start(self, *args, wait_api=True, **env):
        p = Program(self.desktop, self.program, args, env=self.desktop.app_env(**env),
                    name=f"run{len(self.programs)}")
        self.programs.append(p)
        self.addCleanup(p.stop)
        if wait_api:
            wait_for(lambda: port_open(PORT) or p.proc.poll() is not None, what="the API port")
            self.assertIsNone(p.proc.poll(), p.stderr())
            self.desktop.tray_icon_centre()  # the set-up step has run
        return p

    def start_with_page(self, *args, **env):
        """The program with the web engine's DevTools port open, its window shown by the tray."""
        p = self.start(*args, QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{DEVTOOLS_PORT}", **env)
        self.show_by_tray()
        page = Page(DEVTOOLS_PORT)
        self.addCleanup(page.close)
        return p, page

    def window_shown(self):
        return bool(self.desktop.visible_windows(TITLE))

    def window_focused(self):
        return self.desktop.xdotool("getwindowfocus", "getwindowname", check=False).strip() == TITLE

    def show_by_tray(self):
        x, y = self.desktop.tray_icon_centre()
        self.desktop.click(x, y, 1)
        wait_for(self.window_shown, what="the settings window")

    def close_window(self):
        """The close button: a close request once the window is shown and focused."""
        wait_for(self.window_focused, what="the focus on the window")
        send_close_request(self.desktop, self.desktop.visible_windows(TITLE)[0])
        wait_for(lambda: not self.window_shown(), what="the window to hide")

    def login_entry(self):
        return os.path.join(self.desktop.xdg["XDG_CONFIG_HOME"], "autostart", f"{IDENTIFIER}.desktop")

    def login_enabled(self):
        try:
            with open(self.login_entry()) as f:
                return "Hidden=true" not in f.read()
        except FileNotFoundError:
            return False

    def keep(self, name, window="root"):
        if self.artifacts:
            os.makedirs(self.artifacts, exist_ok=True)
            self.desktop.screenshot(os.path.join(self.artifacts, name), window)

    def assert_stays(self, predicate, seconds=1.0, what=""):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertTrue(predicate(), what)
            time.sleep(0.05)


class TrayMenuTest(ProgramTest):
    """With the helpers that open the tray menu and choose an item."""

    def open_menu(self):
        """Right-clicks the tray icon; the menu's window id once that window is mapped.

        Without a window manager, a right-click that comes within about a
        second after the program hid its window now and then gets no menu
        (a second click does). The click is given again as a person would,
        less and less often, so that a menu slow to come up on a loaded
        machine is not closed by the next click."""
        x, y = self.desktop.tray_icon_centre()
        before = set(self.menu_windows())
        deadline = time.monotonic() + MENU_TIMEOUT
        wait = 3.0
        while True:
            self.desktop.click(x, y, 3)
            try:
                return wait_for(lambda: [w for w in self.menu_windows() if w not in before],
                                timeout=max(0.1, min(wait, deadline - time.monotonic())),
                                what="the tray menu's window")[0]
            except AssertionError:
                if time.monotonic() >= deadline:
                    raise
                wait *= 2

    def choose_menu_item(self, item_id):
        menu = self.open_menu()
        g = self.desktop.window_geometry(menu)
        self.assertEqual(g["HEIGHT"] // MENU_ROW, len(MENU), "four items, no separators")
        self.desktop.click(g["X"] + g["WIDTH"] // 2, g["Y"] + MENU_ROW * MENU.index(item_id) + MENU_ROW // 2)
        wait_for(lambda: menu not in self.menu_windows(), timeout=MENU_TIMEOUT, what="the menu to close")

    def menu_windows(self):
        ids = self.desktop.xdotool("search", "--onlyvisible", "--class", "ve-reraraded", check=False).split()
        out = []
        for w in ids:
            name = self.desktop.xdotool("getwindowname", w, check=False).strip()
            g = self.desktop.window_geometry(w, check=False)
            if g and name != TITLE and g["HEIGHT"] > 40:  # not the window, not the tray icon
                out.append(w)
        return out


def run_tests():
    """Main of a whole-program test file: TEST.py PROGRAM [ARTIFACT_DIR] [unittest args]."""
    run_isolated()
    ProgramTest.program = os.path.abspath(sys.argv[1])
    has_artifacts = len(sys.argv) > 2 and not sys.argv[2].startswith("-")
    ProgramTest.artifacts = os.path.abspath(sys.argv[2]) if has_artifacts else None
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *sys.argv[3 if has_artifacts else 2:]])
