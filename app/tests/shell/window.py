"""The real program in a real window: Xvfb, WebKitWebDriver and the program's
test build (quillow-gui-automation, beside the frpc double), driven as a
person and a window manager would.

    with Display() as display:
        with Window(display, tmp) as w:
            w.invoke("load_authtoken")        # ("ok", None)
            w.close_as_window_manager()
            w.wait_exit()                     # the program's exit code
"""

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

from waiting import wait_until

TITLE = "QUILLOW Client v0.3.x-rc"
TIMEOUT = 30.0


def tools_dir():
    return os.environ["QUILLOW_TOOLS_DIR"]


def screenshot_dir():
    path = os.path.join(os.path.dirname(tools_dir()), "screenshots")
    os.makedirs(path, exist_ok=True)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Display:
    """A private X server (no window manager); `height` is its screen's, which
    is the work area that the page sees."""

    def __init__(self, height=1024):
        self.height = height

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"1280x{self.height}x24",
             "-nolisten", "tcp"],
            pass_fds=[w], stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.name = ":" + number
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(TIMEOUT)

    def helper(self, *args, timeout=TIMEOUT):
        return subprocess.run([os.path.join(tools_dir(), "x11-helper"), *map(str, args)],
                              env=dict(os.environ, DISPLAY=self.name,
                                       ASAN_OPTIONS="detect_leaks=0"), capture_output=True,
                              text=True, timeout=timeout)

    def windows(self):
        return [json.loads(line) for line in self.helper("list").stdout.splitlines()]

    def window_named(self, name):
        return next((w for w in self.windows() if w["name"] == name), None)


class Window:
    """One run of the program, started by WebKitWebDriver through a wrapper
    that keeps the program's pid and exit code."""

    def __init__(self, display, folder, env=None):
        self.display = display
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.code_file = os.path.join(folder, "exit-code")
        self.pid_file = os.path.join(folder, "pid")
        wrapper = os.path.join(folder, "program")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"\"{os.path.join(tools_dir(), 'quillow-gui-automation')}\" \"$@\" "
                    f"2>\"{os.path.join(folder, 'stderr')}\" &\n"
                    f"echo $! > \"{self.pid_file}\"\n"
                    "wait $!\n"
                    f"echo $? > \"{self.code_file}.tmp\" && mv \"{self.code_file}.tmp\" \"{self.code_file}\"\n")
        os.chmod(wrapper, 0o755)
        self.env = dict(os.environ, DISPLAY=display.name,
                        XDG_DATA_HOME=os.path.join(folder, "data"),
                        FRPC_DOUBLE_DIR=os.path.join(folder, "frpc"),
                        # GTK and WebKit keep much until the process ends.
                        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
                        UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(
                            os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
                        # No accessibility bus or dconf for a test run.
                        NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
        os.makedirs(self.env["FRPC_DOUBLE_DIR"], exist_ok=True)
        self.env.update(env or {})
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._driver_up, "WebKitWebDriver to listen", TIMEOUT)
        session = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "quillow-gui",
            "webkitgtk:browserOptions": {"binary": wrapper, "args": []}}}})
        self.session = session["sessionId"]
        wait_until(lambda: os.path.exists(self.pid_file), "the program's pid", TIMEOUT)
        with open(self.pid_file) as f:
            self.pid = int(f.read())
        wait_until(lambda: self.execute("return document.readyState") == "complete",
                   "the page to load", TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _driver_up(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.5).close()
            return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.load(resp)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read()[:500]!r}") from None

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """A page call through the bridge: ("ok", value) or ("err", text)."""
        r = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__QUILLOW__.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({ok: v === undefined ? '<undefined>' : v}),"
            "  (e) => done({err: typeof e === 'string' ? e : '<not a text> ' + String(e)}));",
            name, args if args is not None else {})
        return ("ok", r["ok"]) if "ok" in r else ("err", r["err"])

    def invoke_later(self, name, args=None, slot="pending"):
        """Starts a call whose answer lands in window.__answers[slot]."""
        self.execute(
            "window.__answers = window.__answers || {};"
            "window.__answer_order = window.__answer_order || [];"
            "const slot = arguments[2];"
            "const keep = (a) => { window.__answers[slot] = a; window.__answer_order.push(slot); };"
            "window.__QUILLOW__.invoke(arguments[0], arguments[1]).then("
            "  (v) => keep({ok: v}), (e) => keep({err: e}));",
            name, args if args is not None else {}, slot)

    def answer_order(self):
        return self.execute("return window.__answer_order || []")

    def answer_of(self, slot="pending"):
        return self.execute("return (window.__answers || {})[arguments[0]] || null", slot)

    def listen(self, *events):
        """Records every delivery of these events in window.__events."""
        self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__events = window.__events || [];"
            "Promise.all(arguments[0].map((name) => window.__QUILLOW__.listen(name,"
            "  (e) => window.__events.push({event: e.event, payload: e.payload}))))"
            ".then(() => done(true));",
            list(events))

    def events(self):
        return self.execute("return window.__events || []")

    def settle(self):
        """Waits until the page has stopped resizing the window and painted."""
        sizes = []

        def steady():
            sizes.append(self.execute("return [innerWidth, innerHeight]"))
            time.sleep(0.1)
            return len(sizes) >= 3 and sizes[-1] == sizes[-2] == sizes[-3]
        wait_until(steady, "a steady window size", TIMEOUT)
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        return sizes[-1]

    def screenshot(self, name):
        self.settle()
        path = os.path.join(screenshot_dir(), name)
        png = base64.b64decode(self._request("GET", f"/session/{self.session}/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def window(self):
        return self.display.window_named(TITLE)

    def web_processes(self):
        return children_of(self.pid)

    def close_as_window_manager(self):
        self.display.helper("close", self.window()["id"])

    def exit_code(self):
        if not os.path.exists(self.code_file):
            return None
        with open(self.code_file) as f:
            return int(f.read())

    def wait_exit(self, timeout=TIMEOUT):
        wait_until(lambda: self.exit_code() is not None, "the program to end", timeout)
        return self.exit_code()

    def stderr(self):
        try:
            with open(os.path.join(self.folder, "stderr"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.exit_code() is None:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:  # noqa: BLE001 - the program may be gone already
                pass
        self.driver.terminate()
        try:
            self.driver.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        if self.exit_code() is None and alive(self.pid):
            os.kill(self.pid, 9)
