"""The whole program end to end, as a user runs it: the real window under
Xvfb driven through WebKitWebDriver, the account service faked at its real
address (TLS through the program's https proxy, CORS for the page's origin
only), the frpc double in place of the tunnel client, and the program's own
file server answering the share links on loopback.

Sign in, connect a tunnel row, share a dropped folder and download a file of
it through its link; restart and find the session restored; share again and
sign out: no tunnel client is left, the links stop working and the saved
token is gone.
"""

import html.parser
import json
import os
import shutil
import sys
import tempfile
import tomllib
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_account import HOST, FakeAccountService  # noqa: E402
from waiting import wait_until  # noqa: E402
from window import Display, Window, alive  # noqa: E402

ORIGIN = "quillow://localhost"
EMAIL, PASSWORD = "tester@example.com", "пароль с пробелом"
SUBDOMAINS = ["alpha", "beta"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
WAIT = 30.0
SUCCESS = "2026/01/01 00:00:00 [I] [control.go:172] [gui] start proxy success\n"

# No proxy for the test's own requests to the program's file server.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(url):
    """(status, headers, body) of a GET; an error status is an answer too."""
    try:
        with LOCAL.open(url, timeout=WAIT) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def refused(url):
    try:
        get(url)
    except urllib.error.URLError as e:
        return isinstance(e.reason, ConnectionRefusedError)
    return False


class Links(html.parser.HTMLParser):
    """The file links of a browse page: name -> href."""

    def __init__(self):
        super().__init__()
        self.links, self._href, self._text = {}, None, ""

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and "n" in (attrs.get("class") or "").split():
            self._href, self._text = attrs.get("href"), ""

    def handle_data(self, data):
        if self._href is not None:
            self._text += data

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links[self._text] = self._href
            self._href = None


class Page:
    """What a user does in the window, through WebDriver's element calls."""

    def __init__(self, window):
        self.w = window

    def find(self, css):
        found = self.w._request("POST", f"/session/{self.w.session}/element",
                                {"using": "css selector", "value": css})
        return found[ELEMENT]

    def click(self, css):
        self.w._request("POST", f"/session/{self.w.session}/element/{self.find(css)}/click", {})

    def type(self, css, text):
        self.w._request("POST", f"/session/{self.w.session}/element/{self.find(css)}/value",
                        {"text": text})

    def text(self, css):
        return self.w._request("GET", f"/session/{self.w.session}/element/{self.find(css)}/text")

    def js(self, expression, *args):
        return self.w.execute(f"return {expression};", *args)

    def value(self, css):
        return self.js("document.querySelector(arguments[0]).value", css)

    def wait(self, expression, what, *args):
        return wait_until(lambda: self.js(expression, *args), what, WAIT)

    def share_rows(self):
        return self.js("[...document.querySelectorAll('#share-rows .share-item')].map(r => ({"
                       "name: r.querySelector('.share-file-name').textContent,"
                       "kind: r.querySelector('.share-kind').textContent,"
                       "downloads: r.querySelector('.share-downloads').textContent}))")

    def wait_signed_in(self):
        try:
            self.wait("!document.querySelector('#workspace').hidden", "the workspace")
        except AssertionError as e:
            raise AssertionError(f"{e}; the sign-in form says: "
                                 f"{self.js('document.querySelector(`#auth-error`).textContent')!r}"
                                 ) from None

    def drop(self, *paths):
        win = self.w.window()
        x, y = win["x"] + win["width"] // 2, win["y"] + win["height"] // 2
        done = self.w.display.helper("drag", x, y, *paths)
        if done.returncode != 0:
            raise AssertionError(f"the drag did not drop: {done.stdout} {done.stderr}")

    def copied_link(self, row):
        """The link the row's copy button puts on the system clipboard."""
        button = f"#share-rows .share-item:nth-of-type({2 * row + 1}) .share-copy-link"
        self.click(button)
        self.wait("document.querySelector(arguments[0]).textContent === 'Скопировано'",
                  "the copy feedback", button)
        got = self.w.display.helper("clipboard")
        if got.returncode != 0:
            raise AssertionError("nothing on the clipboard")
        return got.stdout


class Tunnels:
    """The frpc double's records of one program run."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "default.script.json"), "w") as f:
            json.dump([{"out": SUCCESS}], f)

    def runs(self):
        found = []
        for name in sorted(os.listdir(self.folder)):
            if name.startswith("run-") and name.endswith(".json"):
                with open(os.path.join(self.folder, name)) as f:
                    run = json.load(f)
                with open(os.path.join(self.folder, name[:-5] + ".config"), "rb") as f:
                    run["config"] = tomllib.load(f)
                found.append(run)
        return found

    def proxy(self, name):
        """The run whose proxy has that name, once it has started."""
        def find():
            return next((r for r in self.runs() if r["config"]["proxies"][0]["name"] == name),
                        None)
        return wait_until(find, f"frpc for {name}", WAIT)

    def left_running(self):
        return [r["pid"] for r in self.runs() if alive(r["pid"])]


def local_link(public, port):
    """A public share link as the program's own server answers it."""
    prefix = "https://"
    assert public.startswith(prefix), public
    host, _, rest = public[len(prefix):].partition("/")
    return host, f"http://127.0.0.1:{port}/{rest}"


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillow-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.display = Display().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        self.account = FakeAccountService(os.path.join(self.tmp, "account"), ORIGIN, EMAIL,
                                          PASSWORD, SUBDOMAINS)
        self.addCleanup(self.account.close)
        self.data = os.path.join(self.tmp, "data")
        self.auth_json = os.path.join(self.data, "ru.ostrelwerk.quillow", "auth.json")

        self.shared = os.path.join(self.tmp, "общая папка")
        os.makedirs(os.path.join(self.shared, "вложенная"))
        self.payload = os.urandom(700_000) + bytes(range(256))
        with open(os.path.join(self.shared, "отчёт 2026.bin"), "wb") as f:
            f.write(self.payload)
        with open(os.path.join(self.shared, "вложенная", "readme.txt"), "w") as f:
            f.write("inside\n")
        self.single = os.path.join(self.tmp, "notes.txt")
        with open(self.single, "w") as f:
            f.write("a single shared file\n")

    def start(self, name):
        tunnels = Tunnels(os.path.join(self.tmp, name, "frpc"))
        w = Window(self.display, os.path.join(self.tmp, name), env={
            "XDG_DATA_HOME": self.data,
            "FRPC_DOUBLE_DIR": tunnels.folder,
            "FRPC_DOUBLE_LIFETIME": "600",
            "https_proxy": self.account.proxy_url,
            "QUILLOW_TEST_TRUST_CERTIFICATE": f"{HOST}={self.account.cert_pem}",
        })
        self.addCleanup(w.close)
        return w, Page(w), tunnels

    def issued_token(self):
        tokens = list(self.account.accounts.tokens)
        self.assertEqual(len(tokens), 1, tokens)
        return tokens[0]

    def connect_row(self, page, tunnels, subdomain):
        page.click(f".tunnel-row .row-subdomain option[value='{subdomain}']")
        page.click(".tunnel-row .row-toggle")
        page.wait("(l => !l.hidden && l.textContent)(document.querySelector('.tunnel-row .row-link'))",
                  "the row's link")
        self.assertEqual(page.text(".tunnel-row .row-link"), f"https://{subdomain}.quillow.ru")
        self.assertEqual(page.text(".tunnel-row .row-toggle"), "Отключить")
        run = tunnels.proxy(f"gui-{subdomain}")
        self.assertEqual(run["config"]["proxies"][0]["localPort"], 3000)
        self.assertEqual(run["env"]["QUILLOW_AUTHTOKEN"], self.issued_token())
        return run

    def share(self, page, tunnels, subdomain, path, count):
        page.click("#tab-files")
        page.drop(path)
        page.wait("document.querySelectorAll('#share-rows .share-item').length === arguments[0]",
                  "the dropped item in the table", count)
        proxy = tunnels.proxy(f"gui-share-{subdomain}")["config"]["proxies"][0]
        self.assertEqual((proxy["subdomain"], proxy["locations"]), (subdomain, ["/files"]))
        return proxy["localPort"]

    def test_sign_in_share_restart_and_sign_out(self):
        # ---- first run: sign in ----
        w, page, tunnels = self.start("run1")
        page.wait("!document.querySelector('#auth-form').hidden", "the sign-in form")
        page.type("#email", EMAIL)
        page.type("#password", PASSWORD)
        page.click("#auth-btn")
        page.wait_signed_in()
        self.assertEqual(page.text("#account-email"), EMAIL)
        self.assertEqual(page.value("#password"), "")

        token = self.issued_token()
        posts = [r for r in self.account.accounts.seen() if r["method"] == "POST"]
        self.assertEqual([r["path"] for r in posts],
                         ["/v1/auth/login", "/v1/tokens", "/v1/tokens/resolve"])
        self.assertEqual(posts[0]["body"], {"email": EMAIL, "password": PASSWORD})
        self.assertTrue(posts[1]["authorization"].startswith("Bearer acc-"))
        self.assertEqual(posts[1]["body"], {"label": "GUI"})
        self.assertEqual(posts[2]["body"], {"token": token})
        # Cross-origin for real: the page's own origin, every call preflighted.
        seen = self.account.accounts.seen()
        self.assertEqual({r["origin"] for r in seen}, {ORIGIN})
        self.assertEqual({r["path"] for r in seen if r["method"] == "OPTIONS"},
                         {r["path"] for r in posts})
        self.assertEqual(self.account.refused, [])

        with open(self.auth_json) as f:
            saved = json.load(f)
        self.assertEqual(list(saved), ["domain", "authtoken"])
        self.assertEqual(saved["domain"], "quillow.ru")
        self.assertTrue(saved["authtoken"].startswith("quillow-sealed:1:"), saved)
        with open(self.auth_json) as f:
            self.assertNotIn(token, f.read())

        # ---- a tunnel row and a shared folder ----
        self.connect_row(page, tunnels, "beta")
        # The first share joins the sub-domain that a row runs on.
        port = self.share(page, tunnels, "beta", self.shared, 1)
        self.assertEqual(page.share_rows(),
                         [{"name": "общая папка", "kind": "папка", "downloads": "0"}])
        host, folder_url = local_link(page.copied_link(0), port)
        self.assertEqual(host, "beta.quillow.ru")

        status, headers, body = get(folder_url)
        self.assertEqual(status, 200)
        links = Links()
        links.feed(body.decode())
        self.assertEqual(sorted(links.links), ["вложенная/", "отчёт 2026.bin"])
        status, headers, body = get(f"http://127.0.0.1:{port}" + links.links["отчёт 2026.bin"])
        self.assertEqual(status, 200)
        self.assertEqual(body, self.payload)
        page.wait("document.querySelector('#share-rows .share-downloads').textContent === '1'",
                  "the download counted in the table")

        page.click("#tab-tunnels")
        w.screenshot("e2e-tunnels.png")
        page.click("#tab-files")
        page.wait("document.querySelector('.share-copy-link').textContent === 'копир.'",
                  "the copy button's own label")
        w.screenshot("e2e-files.png")

        # ---- restart: the session comes back from auth.json ----
        first_run = [r["pid"] for r in tunnels.runs()]
        self.assertEqual(len(first_run), 2)
        w.close_as_window_manager()
        self.assertEqual(w.wait_exit(), 0)
        wait_until(lambda: not tunnels.left_running(), "frpc to end with the program", WAIT)

        w, page, tunnels = self.start("run2")
        page.wait_signed_in()
        self.assertEqual(page.text("#account-email"), EMAIL)
        posts = [r for r in self.account.accounts.seen() if r["method"] == "POST"]
        self.assertEqual([r["path"] for r in posts[3:]], ["/v1/tokens/resolve"])
        self.assertEqual(posts[3]["body"], {"token": token})
        self.assertEqual(page.share_rows(), [])

        # ---- share again, remove one item, sign out ----
        self.connect_row(page, tunnels, "alpha")
        port = self.share(page, tunnels, "alpha", self.shared, 1)
        self.assertEqual(self.share(page, tunnels, "alpha", self.single, 2), port)
        _, folder_url = local_link(page.copied_link(0), port)
        _, file_url = local_link(page.copied_link(1), port)
        self.assertEqual(get(file_url)[2], b"a single shared file\n")

        page.click("#share-rows .share-item:nth-of-type(3) .share-stop")
        page.wait("document.querySelectorAll('#share-rows .share-item').length === 1",
                  "the removed item to leave the table")
        status, headers, body = get(file_url)
        self.assertEqual((status, headers["Content-Type"]), (404, "text/html; charset=utf-8"))
        self.assertIn("Ссылка больше не активна", body.decode())
        self.assertEqual(get(folder_url)[0], 200)

        page.click("#logout-btn")
        page.wait("!document.querySelector('#auth-form').hidden", "the sign-in form")
        self.assertEqual((page.value("#email"), page.value("#password")), ("", ""))
        wait_until(lambda: not tunnels.left_running(), "frpc to end at sign-out", WAIT)
        self.assertEqual(len(tunnels.runs()), 2)
        # The last share gone, the program's file server has stopped.
        wait_until(lambda: refused(folder_url), "the file server to stop", WAIT)
        revokes = [r for r in self.account.accounts.seen() if r["path"] == "/v1/tokens/revoke-self"
                   and r["method"] == "POST"]
        self.assertEqual([r["body"] for r in revokes], [{"token": token}])
        self.assertEqual(self.account.accounts.tokens[token], "revoked")
        self.assertFalse(os.path.exists(self.auth_json))
        self.assertEqual(self.account.refused, [])


if __name__ == "__main__":
    unittest.main()
