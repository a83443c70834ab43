"""Only the page reaches the program, and the window never leaves its page:
the real program under Xvfb, driven through WebKitWebDriver.

Frames of other origins (data:, http on loopback, https of the account host
through the test's proxy, its certificate trusted) try every way in; other
addresses are opened in the window and in new ones; a right click asks for
the web view's menu. The system browser is a recorder of the test's own,
made the default handler of http, https, mailto and tel for the program.
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_account import HOST, FakeAccountService  # noqa: E402
from waiting import wait_until  # noqa: E402
from window import Display, Window  # noqa: E402

ORIGIN = "quillow://localhost"
PAGE = ORIGIN + "/index.html"
REFUSED = "only the page's own document may call the program"
SCHEMES = ("http", "https", "mailto", "tel")


def frame_page(shared):
    """A document that tries every command it can reach."""
    calls = [
        ["load_authtoken", {}],
        ["start_share", {"paths": [shared], "subdomain": "demo", "domain": "attacker.example",
                         "authtoken": "t"}],
        ["copy_text", {"text": "from a frame"}],
        ["plugin:app|version", {}],
        ["plugin:opener|open_url", {"url": "https://attacker.example/from-a-frame"}],
    ]
    return ("<!doctype html><script>"
            f"const calls = {json.dumps(calls)};"
            "const handler = window.webkit?.messageHandlers?.quillow;"
            "for (const [cmd, args] of calls) {"
            "  if (handler) handler.postMessage({cmd, args}).catch(() => {});"
            "  try { top.__QUILLOW__.invoke(cmd, args); } catch (e) {}"
            "}"
            "</script>").encode()


class Site(http.server.ThreadingHTTPServer):
    """A web site on loopback that serves one page for every path and notes
    every request."""

    def __init__(self, page):
        self.page, self.seen = page, []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(handler):  # noqa: N805 - the server is `self` here
                self.seen.append(handler.path)
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html")
                handler.send_header("Content-Length", str(len(self.page)))
                handler.end_headers()
                handler.wfile.write(self.page)

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()


def install_recorder(folder):
    """The system browser for the program: records each link it is given."""
    opened = os.path.join(folder, "opened.txt")
    browser = os.path.join(folder, "browser")
    with open(browser, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(browser, 0o755)
    apps = os.path.join(folder, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "quillow-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec={browser} %u\nNoDisplay=true\n"
                "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in SCHEMES) + "\n")
    config = os.path.join(folder, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(
            f"x-scheme-handler/{s}=quillow-test-browser.desktop\n" for s in SCHEMES))
    return opened, config


class OnlyThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quillow-page-only-")
        cls.display = Display().__enter__()
        folder = os.path.join(cls.tmp, "run")
        os.makedirs(folder)
        cls.opened, config = install_recorder(folder)
        cls.shared = os.path.join(cls.tmp, "private")
        os.makedirs(cls.shared)
        with open(os.path.join(cls.shared, "secret.txt"), "w") as f:
            f.write("secret")
        cls.site = Site(frame_page(cls.shared))
        cls.account = FakeAccountService(os.path.join(cls.tmp, "tls"), ORIGIN,
                                         "user@example.com", "secret", ["demo"])
        cls.account.pages["/frame"] = frame_page(cls.shared)
        cls.w = Window(cls.display, folder, env={
            "XDG_CONFIG_HOME": config,
            "https_proxy": cls.account.proxy_url,
            "QUILLOW_TEST_TRUST_CERTIFICATE": f"{HOST}={cls.account.cert_pem}",
        })
        # A saved sign-in that a leak would show.
        assert cls.w.invoke("save_authtoken", {"domain": "quillow.ru",
                                               "authtoken": "tt-saved-token"}) == ("ok", None)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.account.close()
        cls.site.shutdown()
        cls.display.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # -- what the test looks at ---------------------------------------------
    def opened_links(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def frpc_runs(self):
        folder = self.w.env["FRPC_DOUBLE_DIR"]
        return [n for n in os.listdir(folder) if n.startswith("run-")]

    def assert_on_the_page(self):
        self.assertEqual(self.w.execute("return location.href"), PAGE)
        self.assertEqual(self.w.invoke("plugin:app|version"), ("ok", "0.1.0"))

    def wait_for_frames(self, sources):
        """Puts one frame per address into the page and waits until each has
        fired its load event or a generous while has passed."""
        self.w.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const timer = setTimeout(() => done(false), 5000);"
            "let left = arguments[0].length;"
            "for (const src of arguments[0]) {"
            "  const frame = document.createElement('iframe');"
            "  frame.onload = () => { if (--left === 0) { clearTimeout(timer); done(true); } };"
            "  frame.src = src;"
            "  document.body.append(frame);"
            "}", sources)
        # What a frame that loaded would have asked for has had time to arrive.
        self.w.settle()

    # -- tests ----------------------------------------------------------------
    def test_frames_of_other_origins_neither_load_nor_run_anything(self):
        data = "data:text/html," + urllib.parse.quote(frame_page(self.shared).decode())
        self.wait_for_frames([data, self.site.url + "/frame", f"https://{HOST}/frame"])
        try:
            self.assertEqual(self.site.seen, [])
            self.assertEqual([r["path"] for r in self.account.accounts.seen()], [])
            self.assertEqual(self.w.invoke("list_shares")[1]["items"], [])
            self.assertEqual(self.frpc_runs(), [])
            self.assertNotEqual(self.display.helper("clipboard").stdout, "from a frame")
            self.assertNotIn("https://attacker.example/from-a-frame", self.opened_links())
            self.assert_on_the_page()
        finally:
            self.w.execute("document.querySelectorAll('iframe').forEach((f) => f.remove())")

    def test_a_message_without_the_bridges_key_runs_nothing(self):
        # Any script of any document can post to the handler; only the
        # bridge's own messages are answered.
        for message in ({"cmd": "load_authtoken", "args": {}},
                        {"key": "guessed", "cmd": "load_authtoken", "args": {}},
                        {"key": None, "cmd": "plugin:app|version", "args": {}},
                        {"key": "x", "cmd": "start_share", "args": {
                            "paths": [self.shared], "subdomain": "demo",
                            "domain": "attacker.example", "authtoken": "t"}}):
            with self.subTest(message):
                got = self.w.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "window.webkit.messageHandlers.quillow.postMessage(arguments[0]).then("
                    "  (v) => done({ok: v ?? null}), (e) => done({err: e.message}));", message)
                self.assertEqual(got, {"err": REFUSED})
        self.assertEqual(self.w.invoke("list_shares")[1]["items"], [])
        self.assertIn("refused a call from a document that is not the page's own top frame",
                      self.w.stderr())
        # The page's own calls go on working.
        self.assertEqual(self.w.invoke("load_authtoken"),
                         ("ok", {"domain": "quillow.ru", "authtoken": "tt-saved-token"}))

    def test_other_addresses_go_to_the_system_browser_or_nowhere(self):
        outside = [
            ("location.href = arguments[0]", f"https://{HOST}/elsewhere"),
            ("location.href = arguments[0]", "http://127.0.0.1:8/plain"),
            ("document.querySelector('#dashboard-link').click()", "https://account.quillow.ru/"),
            ("window.open(arguments[0])", "https://example.com/new-window"),
            ("location.href = arguments[0]", "mailto:someone@example.com"),
            ("window.open(arguments[0], '_blank')", "tel:+70000000000"),
        ]
        nowhere = [
            ("location.href = arguments[0]", "file:///etc/passwd"),
            ("location.href = arguments[0]", "data:text/html,away"),
            ("location.href = arguments[0]", "about:blank"),
            ("window.open(arguments[0])", "ftp://example.com/"),
            ("window.open(arguments[0])", PAGE),
        ]
        for script, url in outside + nowhere:
            with self.subTest(url, how=script):
                self.w.execute(script, url)
                if (script, url) in outside:
                    wait_until(lambda: url in self.opened_links(), f"the browser to get {url}", 15)
                self.assert_on_the_page()
        self.w.settle()
        self.assertEqual(sorted(self.opened_links()), sorted(url for _, url in outside))
        self.assertEqual([r["path"] for r in self.account.accounts.seen()], [])
        self.assertEqual(len(self.display.windows()), 1, self.display.windows())

    def test_a_download_is_refused_and_the_page_stays(self):
        self.w.execute("const a = document.createElement('a');"
                       "a.href = 'main.js'; a.download = 'main.js';"
                       "document.body.append(a); a.click(); a.remove();")
        wait_until(lambda: "refused a download of " + ORIGIN + "/main.js" in self.w.stderr(),
                   "the download to be refused", 15)
        self.assert_on_the_page()

    def test_the_web_views_menu_does_not_open(self):
        win = self.w.window()
        rect = self.w.execute(
            "const r = document.querySelector('#dashboard-link').getBoundingClientRect();"
            "return [r.x + r.width / 2, r.y + r.height / 2, r.width > 0]")
        self.assertTrue(rect[2], "the link is not shown")
        x, y = int(win["x"] + rect[0]), int(win["y"] + rect[1])
        self.assertEqual(self.display.helper("click", x, y, 3).returncode, 0)
        time.sleep(1.0)  # a menu would have mapped by now
        self.assertEqual([w["id"] for w in self.display.windows()], [win["id"]])
        self.assert_on_the_page()

    def test_deep_arguments_are_refused_in_the_bridge(self):
        too_deep = "invalid args `text` for command `copy_text`: recursion limit exceeded"
        for depth, expected in ((63, ("err", "invalid args `text` for command `copy_text`: "
                                             "invalid type: sequence, expected a string")),
                                (64, ("err", too_deep)), (40000, ("err", too_deep))):
            with self.subTest(depth=depth):
                got = self.w.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "let v = 1; for (let i = 0; i < arguments[0]; i++) v = [v];"
                    "window.__QUILLOW__.invoke('copy_text', {text: v}).then("
                    "  (x) => done({ok: x ?? null}), (e) => done({err: String(e)}));", depth)
                self.assertEqual(got, {expected[0]: expected[1]})
        # A cycle has no bottom: refused, not walked for ever.
        got = self.w.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const a = {}; a.self = a;"
            "window.__QUILLOW__.invoke('copy_text', {text: a}).then("
            "  (x) => done({ok: x ?? null}), (e) => done({err: String(e)}));")
        self.assertEqual(got, {"err": too_deep})
        self.assert_on_the_page()


if __name__ == "__main__":
    unittest.main()
