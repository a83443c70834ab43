"""The saved credentials when the Secret Service that seals the token is out
of reach, and when no data folder can be named: Linux's own ways to fail.

The tests run inside scripts/test, which gives them a private bus with an
unlocked gnome-keyring. The other cases build their own environment: no
bus, a stale bus address, a bus without a provider, a keyring that is locked.
"""

import json
import os
import stat
import subprocess
import time
import unittest

from core.credentials_test import TOKEN, TempFolders, mode, read_bytes, write_bytes
from driver_client import APP_ID

LOCKED = "the Secret Service keyring is locked; unlock it and try again"
NO_BUS = ("cannot reach the Secret Service: no D-Bus session bus "
          "(DBUS_SESSION_BUS_ADDRESS is not set)")
WAIT = 10.0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class NoDataFolder(TempFolders):
    def test_no_data_folder_to_name_is_an_unknown_path(self):
        d = self.driver(self.folder("data"), env={"XDG_DATA_HOME": None, "HOME": None})
        for name, args in (("save_authtoken", {"domain": "a", "authtoken": "t"}),
                           ("load_authtoken", {}), ("clear_authtoken", {})):
            with self.subTest(name):
                self.assertEqual(d.call(name, args), ("err", "unknown path"))


class LocalInputs(TempFolders):
    def test_a_link_to_a_device_or_a_pipe_is_nothing_saved(self):
        data_home = self.folder("data")
        d = self.driver(data_home)
        os.makedirs(d.data_dir)
        path = os.path.join(d.data_dir, "auth.json")
        for name, make in (("/dev/zero", lambda: os.symlink("/dev/zero", path)),
                           ("a pipe", lambda: os.mkfifo(path))):
            with self.subTest(name):
                make()
                self.assertEqual(d.call("load_authtoken", timeout=WAIT), ("ok", None))
                self.assertTrue(os.path.islink(path) or stat.S_ISFIFO(os.lstat(path).st_mode))
                os.remove(path)
        self.assertEqual(d.stderr.count("no saved sign-in is read"), 2)

    def test_a_data_folder_found_open_to_others_is_closed(self):
        for found in (0o777, 0o1777, 0o755):
            with self.subTest(oct(found)):
                data_home = self.folder(f"data-{found:o}")
                folder = os.path.join(data_home, APP_ID)
                os.makedirs(folder)
                os.chmod(folder, found)
                auth = os.path.join(folder, "auth.json")
                write_bytes(auth, b'{"domain":"d.example","authtoken":"clear"}')
                old = os.path.join(folder, "tunnel-row.toml")
                write_bytes(old, b"")
                os.chmod(auth, 0o666)
                os.chmod(old, 0o644)
                outside = os.path.join(data_home, "outside.txt")
                write_bytes(outside, b"not ours to change")
                os.chmod(outside, 0o644)
                os.symlink(outside, os.path.join(folder, "a-link"))
                d = self.driver(data_home)
                self.assertEqual(d.ok("load_authtoken"), {"domain": "d.example",
                                                          "authtoken": "clear"})
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(auth).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o644)
                d.exit()
        # A folder found looser is closed by a save too, before it writes.
        data_home = self.folder("data-save")
        folder = os.path.join(data_home, APP_ID)
        os.makedirs(folder)
        os.chmod(folder, 0o777)
        d = self.driver(data_home)
        d.ok("save_authtoken", {"domain": "d.example", "authtoken": TOKEN})
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "auth.json")).st_mode), 0o600)


class PrivateBus:
    """A dbus-daemon of the test's own, without any activatable service."""

    def __init__(self, folder):
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=folder))
        self.proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise AssertionError("dbus-daemon gave no address")
        self.keyring = None

    def call(self, *args):
        return subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", *args],
                              capture_output=True, text=True, timeout=WAIT)

    def start_keyring(self, home):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, HOME=home,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
        env.pop("DISPLAY", None)
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        # A non-empty password creates and unlocks the login keyring without a prompt.
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.keyring.stdin.write(b"\n")
        self.keyring.stdin.close()
        deadline = time.monotonic() + WAIT
        while True:
            r = self.call("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets")
            if "boolean true" in r.stdout:
                return
            if time.monotonic() > deadline or self.keyring.poll() is not None:
                raise AssertionError("gnome-keyring did not take its name on the private bus")
            time.sleep(0.05)

    def lock_default_keyring(self):
        r = self.call("--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                      "org.freedesktop.Secret.Service.Lock",
                      "array:objpath:/org/freedesktop/secrets/aliases/default")
        if r.returncode != 0:
            raise AssertionError(r.stderr)

    def start_stub(self):
        """A provider that owns the name and never answers."""
        stub = os.path.join(os.environ["QUILLOW_TOOLS_DIR"], "secret-service-stub")
        self.keyring = subprocess.Popen([stub], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address))
        if self.keyring.stdout.readline() != b"ready\n":
            raise AssertionError("secret-service-stub did not start")

    def close(self):
        for proc in (self.keyring, self.proc):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(WAIT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.proc.stdout.close()
        if self.keyring is not None:
            for stream in (self.keyring.stdin, self.keyring.stdout):
                if stream is not None and not stream.closed:
                    stream.close()


class SecretServiceOutOfReach(TempFolders):
    """Without any Secret Service the token is saved in the clear; a keyring
    that stays locked lets save write nothing. Either way a sealed token loads
    as an error (never as a wrong token), and a token in the clear still loads."""

    def sealed_file(self):
        # Sealed by the Secret Service that scripts/test runs.
        d = self.driver(self.folder("sealing"))
        d.ok("save_authtoken", {"domain": "s.example", "authtoken": TOKEN})
        return read_bytes(os.path.join(d.data_dir, "auth.json"))

    def private_bus(self, name):
        bus = PrivateBus(self.folder(name))
        self.addCleanup(bus.close)
        return bus

    def no_bus(self):
        return {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": self.folder("no-bus-run"),
                "DISPLAY": ":97"}, NO_BUS

    def stale_bus(self):
        return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "gone")}, \
            "Could not connect"

    def no_provider(self):
        bus = self.private_bus("bus-empty")
        return {"DBUS_SESSION_BUS_ADDRESS": bus.address}, "org.freedesktop.secrets"

    def locked(self, sealed):
        """A locked keyring, and what it sealed while it was still open."""
        bus = self.private_bus("bus-locked")
        bus.start_keyring(self.folder("keyring-home"))
        env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
        # Unlocked and with a key of its own, this keyring cannot open the
        # other keyring's seal: such a value is taken as the token itself.
        data_home = self.folder("locked-before")
        write_bytes(os.path.join(data_home, APP_ID, "auth.json"), sealed)
        d = self.driver(data_home, env)
        foreign = json.loads(sealed)["authtoken"]
        self.assertEqual(d.ok("load_authtoken"), {"domain": "s.example", "authtoken": foreign})
        d.ok("save_authtoken", {"domain": "l.example", "authtoken": "own"})
        self.assertEqual(d.ok("load_authtoken"), {"domain": "l.example", "authtoken": "own"})
        own_sealed = read_bytes(os.path.join(d.data_dir, "auth.json"))
        d.exit()
        bus.lock_default_keyring()
        return env, own_sealed

    def test_without_a_secret_service_the_token_is_kept_in_the_clear_until_one_runs(self):
        sealed = self.sealed_file()
        for case in (self.no_bus, self.stale_bus, self.no_provider):
            with self.subTest(case.__name__):
                env, error = case()
                fresh = self.folder(case.__name__ + "-fresh")
                d = self.driver(fresh, env)
                self.assertEqual(d.call("save_authtoken", {"domain": "a", "authtoken": TOKEN}), ("ok", None))
                path = os.path.join(d.data_dir, "auth.json")
                self.assertEqual(json.loads(read_bytes(path)), {"domain": "a", "authtoken": TOKEN})
                self.assertEqual((mode(d.data_dir), mode(path)), (0o700, 0o600))
                self.assertEqual(d.ok("load_authtoken"), {"domain": "a", "authtoken": TOKEN})
                d.exit()
                line = [l for l in d.stderr.splitlines() if "in the clear" in l]
                self.assertEqual(len(line), 1, d.stderr)
                self.assertIn(error, line[0])
                self.assertIn(path, line[0])

                # A token sealed earlier cannot be opened now; a new sign-in replaces it.
                saved = self.folder(case.__name__ + "-saved")
                old = os.path.join(saved, APP_ID, "auth.json")
                write_bytes(old, sealed)
                d = self.driver(saved, env)
                kind, text = d.call("load_authtoken")
                self.assertEqual(kind, "err")
                self.assertIn(error, text)
                d.ok("save_authtoken", {"domain": "a", "authtoken": "new"})
                self.assertEqual(json.loads(read_bytes(old)), {"domain": "a", "authtoken": "new"})

                # With a Secret Service again, the next save seals.
                d = self.driver(fresh)
                self.assertEqual(d.ok("load_authtoken"), {"domain": "a", "authtoken": TOKEN})
                d.ok("save_authtoken", {"domain": "a", "authtoken": TOKEN})
                raw = read_bytes(path)
                self.assertTrue(json.loads(raw)["authtoken"].startswith("quillow-sealed:"), raw)
                self.assertNotIn(b"9f8e7d6c", raw)
                self.assertEqual(d.ok("load_authtoken"), {"domain": "a", "authtoken": TOKEN})
                d.exit()
                self.assertNotIn("in the clear", d.stderr)

    def test_a_locked_keyring_answers_its_error_and_writes_nothing(self):
        foreign_sealed = self.sealed_file()
        clear = b'{"domain":"c.example","authtoken":"clear-token"}'
        env, own_sealed = self.locked(foreign_sealed)

        fresh = self.folder("locked-fresh")
        d = self.driver(fresh, env)
        kind, text = d.call("save_authtoken", {"domain": "a", "authtoken": TOKEN})
        self.assertEqual(kind, "err")
        self.assertIn(LOCKED, text)
        self.assertEqual(os.listdir(fresh), [])

        for sealed in (foreign_sealed, own_sealed):
            saved = self.folder("locked-saved")
            path = os.path.join(saved, APP_ID, "auth.json")
            write_bytes(path, sealed)
            d = self.driver(saved, env)
            kind, text = d.call("load_authtoken")
            self.assertEqual(kind, "err")
            self.assertIn(LOCKED, text)
            kind, text = d.call("save_authtoken", {"domain": "a", "authtoken": "new"})
            self.assertEqual(kind, "err")
            self.assertEqual(read_bytes(path), sealed)

        write_bytes(os.path.join(fresh, APP_ID, "auth.json"), clear)
        d = self.driver(fresh, env)
        self.assertEqual(d.call("load_authtoken"),
                         ("ok", {"domain": "c.example", "authtoken": "clear-token"}))
        d.exit()

    def test_a_provider_that_never_answers_costs_a_bounded_wait(self):
        sealed = self.sealed_file()
        bus = self.private_bus("bus-hung")
        bus.start_stub()
        env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
        data_home = self.folder("hung")
        path = os.path.join(data_home, APP_ID, "auth.json")
        write_bytes(path, sealed)
        # Each call must come back well before D-Bus's own 25 s (the driver
        # client gives up after 15 s).
        d = self.driver(data_home, env)
        self.assertEqual(d.call("load_authtoken"), ("err", "the Secret Service did not answer in time"))
        self.assertEqual(d.call("save_authtoken", {"domain": "a", "authtoken": "t"}),
                         ("err", "the Secret Service did not answer in time"))
        self.assertEqual(read_bytes(path), sealed)

        # The wait is off the main thread: the driver's own controls answer
        # meanwhile, and the main-thread calls after it keep the call order.
        load = d.call_start("load_authtoken")
        copy = d.call_start("copy_text", {"text": "after the load"})
        self.assertEqual(d.state()["tunnels"], [])
        answered = [line.get("seq") for line in d.lines if "ok" in line or "err" in line]
        self.assertNotIn(load, answered)
        self.assertNotIn(copy, answered)
        self.assertEqual(d.wait_reply(load), ("err", "the Secret Service did not answer in time"))
        self.assertEqual(d.wait_reply(copy), ("ok", None))
        answered = [line.get("seq") for line in d.lines if "ok" in line or "err" in line]
        self.assertLess(answered.index(load), answered.index(copy))
        d.exit()  # and nothing left hanging


if __name__ == "__main__":
    unittest.main()
