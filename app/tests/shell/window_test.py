"""The real program under Xvfb, driven through WebKitWebDriver: its window,
the page, the bridge, events, file drops, a picker and closing the window."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "core"))

from credentials_posix_test import PrivateBus  # noqa: E402
from driver_client import APP_ID, Driver  # noqa: E402
from waiting import wait_until  # noqa: E402
from window import TITLE, Display, Window, alive  # noqa: E402

NOT_ALLOWED = " not allowed"


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def frpc_runs(folder):
    runs = []
    for name in sorted(os.listdir(folder)):
        if name.startswith("run-") and name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                runs.append(json.load(f))
    return runs


class TempFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quillow-window-")
        cls.display = Display().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.display.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)


class TheWindow(TempFolder):
    """One program run for the tests that leave it open."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w = Window(cls.display, os.path.join(cls.tmp, "run"))

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        super().tearDownClass()

    def test_the_window_opens_at_its_size_with_its_title_and_cannot_be_resized(self):
        win = self.w.window()
        self.assertIsNotNone(win, self.display.windows())
        self.assertEqual((win["width"], win["height"]), (468, 800))
        # What a window manager honours: the minimum is the maximum.
        self.assertEqual(win["min"], [468, 800])
        self.assertEqual(win["max"], [468, 800])
        self.assertEqual(self.w.execute("return [innerWidth, innerHeight]"), [468, 800])
        self.assertEqual(self.w.execute("return [location.origin, isSecureContext]"),
                         ["quillow://localhost", True])
        # The bridge is frozen and cannot be replaced by the page.
        self.assertEqual(self.w.execute(
            "const b = window.__QUILLOW__;"
            "try { window.__QUILLOW__ = {}; } catch (e) {}"
            "try { b.invoke = null; } catch (e) {}"
            "return [Object.isFrozen(b), window.__QUILLOW__ === b, typeof b.invoke,"
            "  Object.keys(b).sort()]"), [True, True, "function", ["invoke", "listen", "openUrl"]])

    def test_the_sign_in_step_shows_and_the_workspace_is_hidden(self):
        shown = self.w.execute(
            "const visible = (s) => { const e = document.querySelector(s);"
            "  return !!e && !e.closest('[hidden]') && e.getClientRects().length > 0; };"
            "return {auth: visible('#auth-form'), workspace: visible('#workspace'),"
            "  brand: visible('.brand'), links: visible('.bottom-links'),"
            "  logo: document.querySelector('.brand-logo').naturalWidth};")
        self.assertEqual(shown, {"auth": True, "workspace": False, "brand": True, "links": True,
                                 "logo": 586})
        self.w.screenshot("sign-in.png")

    def test_zz_screenshots_of_the_workspace_tabs(self):
        # Shown through the DOM, as a session would show them; then the page
        # is loaded afresh for nobody else to see it.
        self.w.execute("document.querySelector('#auth-form').hidden = true;"
                       "document.querySelector('#workspace').hidden = false;")
        try:
            for tab in ("tunnels", "files"):
                self.w.execute(f"document.querySelector('#tab-{tab}').click()")
                selected = self.w.execute(
                    f"return document.querySelector('#tab-{tab}').getAttribute('aria-selected')")
                self.assertEqual(selected, "true")
                self.w.screenshot(f"workspace-{tab}.png")
        finally:
            self.w.execute("location.reload()")
            wait_until(lambda: self.w.execute(
                "return document.readyState === 'complete' && !!window.__QUILLOW__"),
                "the reload", 30)

    def test_page_calls_answer_as_the_backend_and_the_grants_say(self):
        cases = [
            ("load_authtoken", {}, "ok", None),
            ("stop_tunnel", {"id": "never-ran"}, "ok", None),
            ("copy_text", {"text": "скопировано"}, "ok", None),
            ("nope", {}, "err", "Command nope not found"),
            ("Load_authtoken", {}, "err", "Command Load_authtoken not found"),
            ("resize_window", {"height": -1}, "err",
             "invalid args `height` for command `resize_window`: "),
            ("plugin:app|version", {}, "ok", "0.1.0"),
            ("plugin:app|name", {}, "ok", "quillow-gui"),
            ("plugin:app|identifier", {}, "ok", "ru.ostrelwerk.quillow"),
            ("plugin:window|title", {}, "ok", TITLE),
            ("plugin:window|scale_factor", {}, "ok", 1),
            ("plugin:window|set_size", {"width": 10, "height": 10}, "err",
             "plugin:window|set_size" + NOT_ALLOWED),
            ("plugin:clipboard-manager|write_text", {"text": "x"}, "err",
             "plugin:clipboard-manager|write_text" + NOT_ALLOWED),
            ("plugin:menu|new", {}, "err", "plugin:menu|new is not available in this shell"),
            ("plugin:opener|open_url", {"url": "file:///etc/passwd"}, "err",
             "url file:///etc/passwd is not allowed"),
            ("plugin:shell|execute", {"program": "binaries/frpc", "sidecar": True, "args": ["-c"]},
             "err", "program binaries/frpc may not be started with arguments"),
        ]
        for name, args, kind, expected in cases:
            with self.subTest(name, args=args):
                got_kind, got = self.w.invoke(name, args)
                self.assertEqual(got_kind, kind, got)
                if kind == "err":
                    self.assertTrue(got.startswith(expected), got)
                else:
                    self.assertEqual(got, expected)

    def test_copy_text_puts_the_text_on_the_clipboard(self):
        text = "https://demo.quillow.example/files?id=Ёж-\u2028-1"
        self.assertEqual(self.w.invoke("copy_text", {"text": text}), ("ok", None))
        pasted = self.display.helper("clipboard")
        self.assertEqual((pasted.returncode, pasted.stdout), (0, text))

    def test_the_sidecar_runs_without_arguments(self):
        write_json(os.path.join(self.w.env["FRPC_DOUBLE_DIR"], "default.script.json"),
                   [{"out": "sidecar ran\n"}, {"exit": 0}])
        try:
            self.assertEqual(
                self.w.invoke("plugin:shell|execute", {"program": "binaries/frpc", "sidecar": True}),
                ("ok", {"code": 0, "stdout": "sidecar ran\n", "stderr": ""}))
        finally:
            os.remove(os.path.join(self.w.env["FRPC_DOUBLE_DIR"], "default.script.json"))

    def test_backend_events_from_worker_threads_reach_every_listener_in_order(self):
        lines = [f"line {i} — строка\u2028{i}\n" for i in range(200)]
        write_json(os.path.join(self.w.env["FRPC_DOUBLE_DIR"], "tunnel-row-events.toml.script.json"),
                   [{"out": line} for line in lines] + [{"exit": 3}])
        # Two listeners of one event both get everything.
        self.w.listen("frpc-log", "frpc-log", "frpc-exit")
        self.assertEqual(self.w.invoke("start_tunnel", {
            "id": "row-events", "domain": "quillow.example", "authtoken": "t",
            "subdomain": "demo", "localPort": 3000}), ("ok", None))
        wait_until(lambda: any(e["event"] == "frpc-exit" for e in self.w.events()),
                   "frpc-exit", 30)
        events = [e for e in self.w.events() if e["payload"].get("id") == "row-events"]
        logs = [e["payload"]["line"] for e in events if e["event"] == "frpc-log"]
        self.assertEqual(logs, [line for line in lines for _ in range(2)])
        self.assertEqual(events[-1], {"event": "frpc-exit",
                                      "payload": {"id": "row-events", "code": 3}})

    def test_resize_window_sets_the_inner_height_and_keeps_the_width(self):
        try:
            for height in (600, 333, 800):
                self.assertEqual(self.w.invoke("resize_window", {"height": height}), ("ok", None))
                wait_until(lambda: self.w.execute("return [innerWidth, innerHeight]") ==
                           [468, height], f"an inner size of 468 x {height}", 15)
                self.assertEqual((self.w.window()["width"], self.w.window()["height"]),
                                 (468, height))
                self.assertEqual(self.w.invoke("plugin:window|inner_size"),
                                 ("ok", {"width": 468, "height": height}))
        finally:
            self.w.invoke("resize_window", {"height": 800})

    def test_a_dropped_file_reaches_the_page_with_its_path_and_the_page_stays(self):
        folder = os.path.join(self.tmp, "Папка для drop")
        os.makedirs(folder, exist_ok=True)
        paths = [os.path.join(folder, "отчёт 1.txt"), os.path.join(folder, "b.bin")]
        for p in paths:
            with open(p, "w") as f:
                f.write("x")
        before = self.w.execute("return location.href")
        self.w.listen("drag-enter", "drag-leave", "drag-drop")
        start = len(self.w.events())
        dragged = self.display.helper("drag", 234, 400, *paths)
        self.assertEqual(dragged.returncode, 0, dragged.stdout + dragged.stderr)
        wait_until(lambda: any(e["event"] == "drag-drop" for e in self.w.events()[start:]),
                   "the drop event", 15)
        events = self.w.events()[start:]
        names = [e["event"] for e in events]
        self.assertEqual(names[0], "drag-enter", names)
        drop = next(e for e in events if e["event"] == "drag-drop")
        self.assertEqual(drop["payload"], {"paths": paths})
        self.assertNotIn("drag-leave", names[:names.index("drag-drop")])
        time.sleep(0.5)  # a navigation would have started by now
        self.assertEqual(self.w.execute("return location.href"), before)
        self.assertTrue(self.w.execute("return !!document.querySelector('#auth-form')"))

    def test_a_cancelled_picker_answers_an_empty_list(self):
        for command, cancelled in (("pick_shared_files", []), ("pick_shared_folder", []),
                                   ("plugin:dialog|open", None)):
            with self.subTest(command):
                main = self.w.window()["id"]
                self.w.invoke_later(command, slot=command)
                dialog = wait_until(lambda: next(
                    (w for w in self.display.windows() if w["id"] != main), None),
                    "the picker's window", 15)
                self.display.helper("close", dialog["id"])
                answer = wait_until(lambda: self.w.answer_of(command), "the picker's answer", 15)
                self.assertEqual(answer, {"ok": cancelled})

    def test_a_reload_with_a_call_in_flight_leaves_the_bridge_working(self):
        main = self.w.window()["id"]
        self.w.invoke_later("pick_shared_files", slot="before-reload")
        dialog = wait_until(lambda: next(
            (w for w in self.display.windows() if w["id"] != main), None),
            "the picker's window", 15)
        self.w.execute("location.reload()")
        wait_until(lambda: self.w.execute(
            "return document.readyState === 'complete' && !!window.__QUILLOW__"
            " && !window.__answers"), "the reload", 30)
        # The old document's call is answered into the void; the new one's work.
        self.display.helper("close", dialog["id"])
        self.w.listen("share-status")
        self.assertEqual(self.w.invoke("plugin:event|emit", {
            "event": "share-status", "payload": {"subdomain": "demo", "ok": True, "message": ""}}),
            ("ok", None))
        wait_until(lambda: self.w.events(), "the event in the new document", 15)
        self.assertEqual(self.w.events(), [{"event": "share-status", "payload": {
            "subdomain": "demo", "ok": True, "message": ""}}])
        self.assertEqual(self.w.invoke("plugin:app|version"), ("ok", "0.1.0"))


class AHungSecretService(TempFolder):
    def test_the_window_answers_while_the_saved_sign_in_waits(self):
        # A token sealed by the test run's own keyring, then read while the
        # Secret Service owns its name and never answers.
        sealing = os.path.join(self.tmp, "sealing")
        with Driver(data_home=sealing) as d:
            d.ok("save_authtoken", {"domain": "s.example", "authtoken": "sealed"})
            d.exit()
        os.makedirs(os.path.join(self.tmp, "bus"))
        bus = PrivateBus(os.path.join(self.tmp, "bus"))
        self.addCleanup(bus.close)
        bus.start_stub()
        folder = os.path.join(self.tmp, "hung")
        os.makedirs(os.path.join(folder, "data", APP_ID))
        shutil.copy(os.path.join(sealing, APP_ID, "auth.json"),
                    os.path.join(folder, "data", APP_ID, "auth.json"))
        w = Window(self.display, folder, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.addCleanup(w.close)

        w.invoke_later("load_authtoken", slot="load")
        w.invoke_later("copy_text", {"text": "after the load"}, slot="copy")
        # The window's own services answer at once, while the load waits.
        self.assertEqual(w.invoke("plugin:app|version"), ("ok", "0.1.0"))
        self.assertEqual(w.execute("return [innerWidth, innerHeight]"), [468, 800])
        self.assertIsNone(w.answer_of("load"))
        self.assertIsNone(w.answer_of("copy"))
        load = wait_until(lambda: w.answer_of("load"), "the load's answer", 30)
        self.assertEqual(load, {"err": "the Secret Service did not answer in time"})
        self.assertEqual(wait_until(lambda: w.answer_of("copy"), "the copy's answer", 15),
                         {"ok": None})
        self.assertEqual(w.answer_order(), ["load", "copy"])


class ClosingTheWindow(TempFolder):
    def start_with_a_share(self, name):
        w = Window(self.display, os.path.join(self.tmp, name))
        self.addCleanup(w.close)
        shared = os.path.join(self.tmp, name + "-shared")
        os.makedirs(shared, exist_ok=True)
        kind, items = w.invoke("start_share", {"paths": [shared], "subdomain": "demo",
                                               "domain": "quillow.example", "authtoken": "t"})
        self.assertEqual(kind, "ok", items)
        runs = wait_until(lambda: frpc_runs(w.env["FRPC_DOUBLE_DIR"]), "the share's frpc", 15)
        self.assertEqual(len(runs), 1)
        web = w.web_processes()
        self.assertTrue(web, "no web-view process")
        return w, runs[0]["pid"], web

    def assert_everything_ends(self, w, frpc, web):
        w.close_as_window_manager()
        self.assertEqual(w.wait_exit(timeout=20), 0)
        wait_until(lambda: not alive(frpc), "the share's frpc to end", 10)
        wait_until(lambda: not any(alive(p) for p in web), "the web-view processes to end", 15)

    def test_closing_ends_the_program_with_its_tunnel_and_web_view(self):
        w, frpc, web = self.start_with_a_share("plain")
        self.assert_everything_ends(w, frpc, web)

    def test_closing_while_a_picker_is_open_still_ends_the_program(self):
        w, frpc, web = self.start_with_a_share("picker")
        main = w.window()["id"]
        w.invoke_later("pick_shared_folder")
        wait_until(lambda: any(x["id"] != main for x in self.display.windows()),
                   "the picker's window", 15)
        self.assert_everything_ends(w, frpc, web)


if __name__ == "__main__":
    unittest.main()
