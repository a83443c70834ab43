"""Client of the headless driver `quillow-driver`, used by every integration test.

The driver runs the real core with fake shell services and speaks JSON lines:
a call is `{"seq":N,"call":name,"args":{...}}` and is answered by
`{"seq":N,"ok":value}` or `{"seq":N,"err":text}`; events arrive as
`{"event":name,"payload":{...}}`; the fakes report what the core did to them
as `{"fake":...}` lines; `{"exit":true}` (or the end of input) runs the exit
sequence, after which the driver prints `{"exit":true,"state":{...}}` and ends
with code 0.

Typical use:

    with Driver() as d:
        self.assertEqual(d.call("stop_tunnel", {"id": "x"}), ("ok", None))
        d.wait_event("frpc-exit", lambda p: p["id"] == "x")
        d.exit()

`Driver.data_dir` is the application data folder the driver uses
(`$XDG_DATA_HOME/ru.ostrelwerk.quillow`) as a Linux path, `Driver.native_data_dir`
the same folder as the driver names it; `Driver.tools_dir` is the folder of
the driver and the `frpc` double.

Under Wine (QUILLOW_WINE) the driver is the Windows build: each Driver runs as
a Wine user of its own, whose roaming application data folder is `data_home`,
and the "\r" before each "\n" of its output is dropped.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import native
from tool_command import tool_command
from waiting import wait_until  # noqa: F401 (tests take it from here)

APP_ID = "ru.ostrelwerk.quillow"
# Wine starts processes and moves pipe bytes far more slowly, the more so
# while other suites run beside: longer waits there, never other checks.
DEFAULT_TIMEOUT = 60.0 if native.UNDER_WINE else 15.0


class DriverError(AssertionError):
    """The driver misbehaved: it died, timed out or wrote something unreadable."""


def tools_dir():
    path = os.environ.get("QUILLOW_TOOLS_DIR")
    if not path:
        raise DriverError("QUILLOW_TOOLS_DIR is not set (run the tests through CTest)")
    return path


class Driver:
    """One running driver process.

    data_home: XDG_DATA_HOME for the driver (under Wine its user's roaming
        application data folder); a fresh folder when None (removed on close).
    env: extra environment variables (a value of None removes the variable).
    args: extra command-line arguments of the driver (see the top of
        driver/main.cpp), e.g. ["--no-window"].
    wrapper: a command line the driver runs under (such as prlimit's).
    """

    def __init__(self, data_home=None, env=None, args=None, timeout=DEFAULT_TIMEOUT, wrapper=()):
        self.timeout = timeout
        self.tools_dir = tools_dir()
        self._own_home = None
        full_env = dict(os.environ)
        if native.UNDER_WINE:
            data_home = self._wine_user(data_home, full_env)
        elif data_home is None:
            self._own_home = tempfile.mkdtemp(prefix="quillow-data-")
            data_home = self._own_home
        self.data_home = str(data_home)
        self.data_dir = os.path.join(self.data_home, APP_ID)
        if not native.UNDER_WINE:
            self.native_data_dir = self.data_dir
            full_env["XDG_DATA_HOME"] = self.data_home
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = str(value)

        # A file, not a pipe: under Wine every process the driver starts keeps
        # the driver's Unix stderr for Wine's own messages, so a pipe would
        # not end before the last tunnel client has.
        self._stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [*wrapper, *tool_command(self.tools_dir, "quillow-driver"), *(args or [])],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._stderr_file,
            env=full_env,
        )
        self._cond = threading.Condition()
        self._seq = 0
        self._replies = {}
        self.lines = []  # every object the driver wrote, in order
        self.events = []  # (name, payload) of every event, in order
        self.fakes = []  # every {"fake":...} line, in order
        self.exit_state = None  # the state printed after the exit sequence
        self.bad_lines = []
        self._eof = False
        self._send_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()

    def _wine_user(self, data_home, env):
        """Picks the Wine user that this driver runs as; its data home. One
        data home is always one user's: the token is sealed for the user."""
        if data_home is None:
            user, profile = native.new_wine_user()
            self._own_home = profile
            data_home = os.path.join(profile, "AppData", "Roaming")  # the driver makes it
        else:
            data_home = os.path.abspath(data_home)
            user, profile = native.wine_user_of(data_home)
            roaming = os.path.join(profile, "AppData", "Roaming")
            if not os.path.lexists(roaming):
                # Wine follows a Unix link as if it were the folder itself.
                os.makedirs(os.path.dirname(roaming))
                os.symlink(data_home, roaming)
                self._own_home = profile
        env["USER"] = user
        self.native_data_dir = f"C:\\users\\{user}\\AppData\\Roaming\\{APP_ID}"
        return data_home

    # -- context manager --------------------------------------------------
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- reading ------------------------------------------------------------
    def _read_stdout(self):
        try:
            self._read_lines()
        except (OSError, ValueError):
            pass
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_lines(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", errors="replace").rstrip("\n")
            if native.UNDER_WINE:
                text = text.removesuffix("\r")
            try:
                obj = json.loads(text)
            except ValueError:
                with self._cond:
                    self.bad_lines.append(text)
                    self._cond.notify_all()
                continue
            with self._cond:
                self.lines.append(obj)
                if isinstance(obj, dict):
                    if "seq" in obj and ("ok" in obj or "err" in obj):
                        self._replies[obj["seq"]] = obj
                    elif "event" in obj:
                        self.events.append((obj["event"], obj.get("payload")))
                    elif "fake" in obj:
                        self.fakes.append(obj)
                    elif obj.get("exit") is True:
                        self.exit_state = obj.get("state")
                self._cond.notify_all()

    @property
    def stderr(self):
        try:
            fd = self._stderr_file.fileno()
            data = os.pread(fd, os.fstat(fd).st_size, 0)
        except (OSError, ValueError):
            return ""
        return data.decode("utf-8", errors="replace")

    def _wait_for(self, test, timeout, what):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._cond:
            while True:
                found = test()
                if found is not None:
                    return found
                if self._eof:
                    raise DriverError(f"driver ended while waiting for {what}; stderr:\n{self.stderr}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise DriverError(f"timed out waiting for {what}; stderr:\n{self.stderr}")
                self._cond.wait(left)

    # -- writing ------------------------------------------------------------
    def send_raw(self, line):
        """Writes one line (a text, or an object made JSON) to the driver."""
        if not isinstance(line, (str, bytes)):
            line = json.dumps(line, ensure_ascii=False)
        if isinstance(line, str):
            line = line.encode("utf-8")
        try:
            with self._send_lock:
                self.proc.stdin.write(line + b"\n")
                self.proc.stdin.flush()
        except (BrokenPipeError, ValueError) as e:
            raise DriverError(f"cannot write to the driver ({e}); stderr:\n{self.stderr}") from e

    def _next_seq(self):
        with self._cond:
            self._seq += 1
            return self._seq

    def _request(self, message, timeout):
        seq = self._next_seq()
        message = {"seq": seq, **message}
        self.send_raw(message)
        reply = self._wait_for(lambda: self._replies.get(seq), timeout, f"the answer to {message}")
        if "err" in reply:
            return ("err", reply["err"])
        return ("ok", reply["ok"])

    # -- commands -----------------------------------------------------------
    def call(self, name, args=None, timeout=None):
        """Calls a command as the page would: ("ok", value) or ("err", text)."""
        return self._request({"call": name, "args": {} if args is None else args}, timeout)

    def call_start(self, name, args=None):
        """Sends a call without waiting; returns its seq for wait_reply()."""
        seq = self._next_seq()
        self.send_raw({"seq": seq, "call": name, "args": {} if args is None else args})
        return seq

    def wait_reply(self, seq, timeout=None):
        reply = self._wait_for(lambda: self._replies.get(seq), timeout, f"the answer to seq {seq}")
        return ("err", reply["err"]) if "err" in reply else ("ok", reply["ok"])

    def ok(self, name, args=None, timeout=None):
        """Calls a command that must succeed and returns its value."""
        kind, value = self.call(name, args, timeout)
        if kind != "ok":
            raise AssertionError(f"{name}({args}) failed: {value!r}")
        return value

    def err(self, name, args=None, timeout=None):
        """Calls a command that must fail and returns its error text."""
        kind, value = self.call(name, args, timeout)
        if kind != "err":
            raise AssertionError(f"{name}({args}) answered {value!r} instead of failing")
        return value

    def control(self, name, timeout=None, **fields):
        """A driver-only control (fakes, state); ("ok", value) or ("err", text)."""
        return self._request({"control": name, **fields}, timeout)

    def control_ok(self, name, timeout=None, **fields):
        kind, value = self.control(name, timeout, **fields)
        if kind != "ok":
            raise AssertionError(f"control {name} failed: {value!r}")
        return value

    def state(self):
        """The core's state as the driver sees it (see driver/main.cpp)."""
        return self.control_ok("state")

    # -- events -------------------------------------------------------------
    def wait_event(self, name, predicate=None, timeout=None, start=0):
        """The payload of the first event `name` (from index `start` of
        self.events on) whose payload satisfies `predicate`."""

        def find():
            for ev_name, payload in self.events[start:]:
                if ev_name == name and (predicate is None or predicate(payload)):
                    return (payload,)
            return None

        return self._wait_for(find, timeout, f"event {name}")[0]

    def events_named(self, name):
        with self._cond:
            return [p for n, p in self.events if n == name]

    def wait_fake(self, predicate, timeout=None):
        """The first {"fake":...} line that satisfies `predicate`."""

        def find():
            for line in self.fakes:
                if predicate(line):
                    return (line,)
            return None

        return self._wait_for(find, timeout, "a fake line")[0]

    # -- ending -------------------------------------------------------------
    def exit(self, timeout=None):
        """Sends {"exit":true}, waits for the driver to end and checks code 0.
        Returns the state printed after the exit sequence."""
        self.send_raw({"exit": True})
        return self._finish(timeout)

    def end_input(self, timeout=None):
        """Closes the driver's input (the other way to exit); checks code 0."""
        with self._send_lock:
            self.proc.stdin.close()
        return self._finish(timeout)

    def _finish(self, timeout):
        try:
            code = self.proc.wait(self.timeout if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            self.close()
            raise DriverError("the driver did not end after exit")
        self._reader.join(5)
        if code != 0:
            raise DriverError(f"the driver ended with code {code}; stderr:\n{self.stderr}")
        return self.exit_state

    def close(self):
        """Kills the driver if it still runs and removes the temporary folder."""
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self._stderr_file):
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        if self._own_home:
            shutil.rmtree(self._own_home, ignore_errors=True)
            self._own_home = None
