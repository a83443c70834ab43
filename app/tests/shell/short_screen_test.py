"""The page as a user sees it in the real window on a short screen: a work
area 600 px high, signed in at the fake account service, three tunnel rows
(one on a long sub-domain), five shares. The select is drawn as the page's
look has it, not by the GTK theme; nothing is cut off; screenshots of both
tabs for people to look at (short-tunnels.png, short-files.png and
short-files-scrolled.png, the files pane scrolled down to the table)."""

import json
import os
import shutil
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_account import HOST, FakeAccountService  # noqa: E402
from waiting import wait_until  # noqa: E402
from window import Display, Window  # noqa: E402

EMAIL, PASSWORD = "anna@example.com", "пароль"
LONG_SUB = "my-very-long-subdomain-for-the-team-demo-site"
SUBDOMAINS = [LONG_SUB, "alpha", "beta"]
SUCCESS = "2026/01/01 00:00:00 [I] [control.go:172] [gui] start proxy success\n"
WAIT = 30.0

# The look's colours as the web view computes them.
BG, TEXT, BORDER = "rgb(15, 20, 23)", "rgb(231, 237, 239)", "rgb(43, 56, 63)"


def png_rows(data):
    """(width, bytes per pixel, rows) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height = int.from_bytes(body[:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour, interlace = body[8], body[9], body[12]
        elif kind == b"IDAT":
            idat += body
    assert depth == 8 and interlace == 0 and colour in (2, 6), (depth, colour, interlace)
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, bpp, rows


def pixel(shot, x, y):
    width, bpp, rows = shot
    return tuple(rows[int(y)][int(x) * bpp:int(x) * bpp + 3])


class AShortScreen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when the set-up fails half-way.
        cls.tmp = tempfile.mkdtemp(prefix="quillow-short-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.display = Display(height=600).__enter__()
        cls.addClassCleanup(cls.display.__exit__, None, None, None)
        cls.account = FakeAccountService(os.path.join(cls.tmp, "account"), "quillow://localhost",
                                         EMAIL, PASSWORD, SUBDOMAINS, plan_max_tunnels=5)
        cls.addClassCleanup(cls.account.close)
        frpc = os.path.join(cls.tmp, "frpc")
        os.makedirs(frpc)
        with open(os.path.join(frpc, "default.script.json"), "w") as f:
            json.dump([{"out": SUCCESS}], f)
        cls.w = Window(cls.display, os.path.join(cls.tmp, "run"), env={
            "FRPC_DOUBLE_DIR": frpc,
            "FRPC_DOUBLE_LIFETIME": "600",
            "https_proxy": cls.account.proxy_url,
            "QUILLOW_TEST_TRUST_CERTIFICATE": f"{HOST}={cls.account.cert_pem}",
        })
        cls.addClassCleanup(cls.w.close)
        # Shares the backend holds before the sign-in, which lists them.
        shared = os.path.join(cls.tmp, "shared")
        names = ["Фотографии с конференции", "отчёт.pdf",
                 "Годовой отчёт отдела продаж за 2025 год — окончательная редакция.pdf",
                 "presentation.pptx", "notes.txt"]
        for i, name in enumerate(names):
            path = os.path.join(shared, name)
            if i == 0:
                os.makedirs(path)
            else:
                os.makedirs(shared, exist_ok=True)
                with open(path, "w") as f:
                    f.write("x" * (1000 * i))
            kind, got = cls.w.invoke("start_share", {"paths": [path], "subdomain": "alpha",
                                                     "domain": "quillow.ru", "authtoken": "t"})
            assert kind == "ok", got
        cls.w.execute("document.querySelector('#email').value = arguments[0];"
                      "document.querySelector('#password').value = arguments[1];"
                      "document.querySelector('#auth-btn').click();", EMAIL, PASSWORD)
        try:
            wait_until(lambda: cls.w.execute(
                "return !document.querySelector('#workspace').hidden"), "the workspace", WAIT)
        except AssertionError as e:
            said = cls.w.execute("return document.querySelector('#auth-error').textContent")
            raise AssertionError(f"{e}; the sign-in form says {said!r}") from None
        # Three rows: the first on the long sub-domain and connected, the
        # second with a port that the row refuses, the third idle.
        cls.w.execute("document.querySelector('#add-row-btn').click();"
                      "document.querySelector('#add-row-btn').click();"
                      "document.querySelector('.tunnel-row:nth-child(1) .row-toggle').click();"
                      "document.querySelector('.tunnel-row:nth-child(2) .row-port').value = '';"
                      "document.querySelector('.tunnel-row:nth-child(2) .row-toggle').click();")
        wait_until(lambda: cls.w.execute(
            "return !document.querySelector('.tunnel-row .row-link').hidden"), "the row's link", WAIT)
        wait_until(lambda: cls.w.execute(
            "return document.querySelectorAll('#share-rows .share-item').length") == 5,
            "the five shares", WAIT)

    def show(self, tab):
        self.w.execute(f"document.querySelector('#tab-{tab}').click()")
        # The page asks for its height once signed in; the window follows when GTK has done.
        wait_until(lambda: self.w.execute("return innerHeight") <= 500, "the page's height", WAIT)
        size = self.w.settle()
        with open(self.w.screenshot(f"short-{tab}.png"), "rb") as f:
            return size, png_rows(f.read())

    def test_the_select_is_drawn_as_the_look_has_it(self):
        _, shot = self.show("tunnels")
        look = self.w.execute("""
            const select = document.querySelector('.tunnel-row:nth-child(3) .row-subdomain');
            const port = document.querySelector('.tunnel-row:nth-child(3) .row-port');
            const s = getComputedStyle(select);
            // A line of the select's own font, to hold its content box against.
            const probe = document.createElement('span');
            probe.style.font = s.font;
            probe.textContent = 'Ёjgpqy';
            document.body.append(probe);
            const line = probe.getBoundingClientRect().height;
            probe.remove();
            const box = select.getBoundingClientRect(), portBox = port.getBoundingClientRect();
            return {
              colours: [s.backgroundColor, s.color, s.borderTopColor, s.borderTopWidth,
                        s.borderTopLeftRadius, s.fontSize, s.appearance || s.webkitAppearance],
              content: select.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom),
              line,
              inside: [box.left + 4, box.top + box.height / 2],
              portInside: [portBox.right - 4, portBox.top + portBox.height / 2],
              title: document.querySelector('.tunnel-row:nth-child(1) .row-subdomain').title,
            };""")
        self.assertEqual(look["colours"], [BG, TEXT, BORDER, "1px", "6px", "13px", "none"])
        self.assertGreaterEqual(look["content"], look["line"], "the select's text is not clipped")
        self.assertEqual(look["title"], LONG_SUB, "the tooltip holds the whole sub-domain")
        # What is on screen, not only what the style says: the theme draws no grey.
        self.assertEqual(pixel(shot, *look["inside"]), (15, 20, 23))
        self.assertEqual(pixel(shot, *look["inside"]), pixel(shot, *look["portInside"]))

    def test_both_tabs_fit_a_short_screen(self):
        for tab in ("tunnels", "files"):
            with self.subTest(tab):
                (width, height), _ = self.show(tab)
                self.assertEqual(width, 468)
                self.assertLessEqual(height, 500, "the window stays within the screen's ceiling")
                faults = self.w.execute("""
                    const faults = [];
                    const pane = document.querySelector('#pane-' + arguments[0]);
                    for (const e of pane.querySelectorAll('button, input, select, a')) {
                      if (e.closest('[hidden]')) continue;
                      e.scrollIntoView({block: 'center'});
                      const b = e.getBoundingClientRect(), p = pane.getBoundingClientRect();
                      if (b.width < 1 || b.top < p.top - 0.5 || b.bottom > p.bottom + 0.5 ||
                          b.bottom > innerHeight + 0.5 || b.right > innerWidth + 0.5)
                        faults.push(e.className + ' ' + e.textContent);
                    }
                    pane.scrollTop = 0;
                    return faults;""", tab)
                self.assertEqual(faults, [])
        room = self.w.execute("""
            const list = document.querySelector('#share-list');
            const head = document.querySelector('.share-table thead').getBoundingClientRect().height;
            const row = document.querySelector('.share-item').getBoundingClientRect().height;
            return [list.clientHeight, head + 3 * row];""")
        self.assertGreaterEqual(room[0], room[1] - 0.5, "room for three rows")
        # The table as the user finds it, the pane scrolled down to it.
        self.w.execute("const pane = document.querySelector('#pane-files');"
                       "pane.scrollTop = pane.scrollHeight;")
        self.w.screenshot("short-files-scrolled.png")
        self.w.execute("document.querySelector('#pane-files').scrollTop = 0")

    def test_the_copy_feedback_covers_nothing(self):
        self.show("files")
        got = self.w.execute_async("""
            const done = arguments[arguments.length - 1];
            const button = document.querySelector('.share-item .share-copy-link');
            button.click();
            const check = () => {
              if (button.textContent !== 'Скопировано') return requestAnimationFrame(check);
              const b = button.getBoundingClientRect();
              const cell = button.closest('td').getBoundingClientRect();
              const stop = button.closest('tr').querySelector('.share-stop').getBoundingClientRect();
              const list = document.querySelector('#share-list');
              done({inCell: b.left >= cell.left - 0.5 && b.right <= cell.right + 0.5,
                    clear: b.right <= stop.left, sideways: list.scrollWidth > list.clientWidth,
                    oneLine: b.height < 20});
            };
            check();""")
        self.assertEqual(got, {"inCell": True, "clear": True, "sideways": False, "oneLine": True})


if __name__ == "__main__":
    unittest.main()
