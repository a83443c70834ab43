"""Named pipes, and names that are not UTF-8, in a shared folder: the real file
server on loopback, a real HTTP client, archives read by unzip, 7zz, bsdtar and
zipfile.

A local program that writes to a pipe blocks in its open until a reader
comes; a visitor's request must never be that reader, whether the pipe lies
inside the share or outside it behind a link.
"""

import html
import http.client
import os
import re
import shutil
import tempfile
import threading
import unittest
import urllib.parse

from file_server_host import Host
from zip_readers import check_archive


class PipeWriter:
    """A thread that opens `path` for writing, as a local program would, and
    notes when its open returns: only a reader of the pipe lets it through."""

    def __init__(self, path):
        self.path = path
        self.opened = threading.Event()
        self.fd = None
        self.thread = threading.Thread(target=self._open, daemon=True)
        self.thread.start()

    def _open(self):
        self.fd = os.open(self.path, os.O_WRONLY)
        self.opened.set()

    def close(self):
        # A reader of our own lets a writer still waiting go.
        reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(timeout=30)
        os.close(reader)
        if self.fd is not None:
            os.close(self.fd)


def rows(page):
    """The (value, link) of every row of a browse page."""
    return [(html.unescape(v), html.unescape(h)) for v, h in re.findall(
        r'<input type="checkbox" name="sel" value="([^"]*)"[^>]*><a class="n" href="([^"]*)"',
        page.decode())]


class PipeWritersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-pipes-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.share = os.path.join(self.tmp, "share")
        sub = os.path.join(self.share, "sub")
        os.makedirs(sub)
        for rel, data in (("ok.txt", b"ok"), ("sub/deep.txt", b"deep")):
            with open(os.path.join(self.share, rel), "wb") as f:
                f.write(data)
        outside = os.path.join(self.tmp, "outside.fifo")
        inner = os.path.join(self.share, "inner.fifo")
        deep = os.path.join(sub, "deep.fifo")
        for p in (outside, inner, deep):
            os.mkfifo(p)
        # Links to each pipe, at the top (listed) and below (walked for sizes).
        os.symlink(outside, os.path.join(self.share, "out-link"))
        os.symlink(outside, os.path.join(sub, "out-link"))
        os.symlink(inner, os.path.join(self.share, "in-link"))
        os.symlink(deep, os.path.join(sub, "deep-link"))
        self.writers = [PipeWriter(p) for p in (outside, inner, deep)]
        for w in self.writers:
            self.addCleanup(w.close)

        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd(f"share S {self.share}"), "ok")
        self.assertEqual(self.host.cmd("browse B on"), "ok")
        self.port = self.host.start()

    def tearDown(self):
        # Checked before the cleanups' own readers let the writers go.
        for w in self.writers:
            self.assertFalse(w.opened.is_set(), f"a request opened {w.path} for reading")

    def get(self, query):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", "/files?" + query)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def archive(self, query, expected):
        status, body = self.get(query)
        self.assertEqual(status, 200, body[:200])
        path = os.path.join(self.tmp, "got.zip")
        with open(path, "wb") as f:
            f.write(body)
        check_archive(path, expected)

    def test_a_pipe_or_a_link_to_one_is_unavailable(self):
        for rel in ("inner.fifo", "in-link", "out-link", "sub/deep.fifo", "sub/deep-link",
                    "sub/out-link"):
            with self.subTest(rel=rel):
                status, body = self.get("id=S&path=" + urllib.parse.quote(rel))
                self.assertEqual(status, 404)
                self.assertIn("Файл недоступен", body.decode())
        self.assertEqual(self.host.counts()["S"], 0)

    def test_folder_pages_and_sizes_leave_pipes_out(self):
        status, page = self.get("id=S")
        self.assertEqual(status, 200)
        self.assertEqual(rows(page), [("sub", "/files?id=S&path=sub"),
                                      ("ok.txt", "/files?id=S&path=ok.txt")])
        self.assertIn('<span class="s">4 Б</span>', page.decode())  # sub: deep.txt alone
        status, page = self.get("id=S&path=sub")
        self.assertEqual(status, 200)
        self.assertEqual(rows(page), [("deep.txt", "/files?id=S&path=sub/deep.txt")])
        status, page = self.get("id=B")
        self.assertEqual(status, 200)
        self.assertIn('<span class="s">6 Б</span>', page.decode())

    def test_selections_and_archives_leave_pipes_out(self):
        whole = {"share/": None, "share/ok.txt": b"ok", "share/sub/": None,
                 "share/sub/deep.txt": b"deep"}
        self.archive("id=S&zip=1", whole)
        self.archive("id=B&sel=S", whole)
        # Ticked pipes are no entries: the rest comes, and nothing at all is refused alike.
        self.archive("id=S&sel=inner.fifo&sel=in-link&sel=ok.txt&sel=sub/deep-link",
                     {"ok.txt": b"ok"})
        self.assertEqual(self.get("id=S&sel=inner.fifo&sel=sub/deep.fifo"),
                         (400, "ничего не выбрано".encode()))
        # Outside the share it is refused, as anything outside is.
        self.assertEqual(self.get("id=S&sel=out-link"),
                         (400, "некорректный выбор: out-link".encode()))


class NamesThatAreNotTextTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-bytes-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dir = os.path.join(self.tmp, "names")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "ok.txt"), "wb") as f:
            f.write(b"ok")
        bad = os.path.join(os.fsencode(self.dir), b"bad-\xff.txt")
        with open(bad, "wb") as f:
            f.write(b"bad")
        os.symlink(b"bad-\xff.txt", os.path.join(os.fsencode(self.dir), b"link.txt"))
        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd(f"share N {self.dir}"), "ok")
        self.port = self.host.start()

    def test_such_a_name_is_no_row_and_downloads_as_file(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        self.addCleanup(conn.close)
        conn.request("GET", "/files?id=N")
        resp = conn.getresponse()
        page = resp.read()
        self.assertEqual(resp.status, 200)
        self.assertEqual([v for v, _ in rows(page)], ["link.txt", "ok.txt"])
        self.assertNotIn(b"bad-", page)
        # Downloaded under its target's name, which is no text.
        conn.request("GET", "/files?id=N&path=link.txt")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (200, b"bad"))
        self.assertEqual(resp.getheader("Content-Disposition"),
                         "attachment; filename=\"file\"; filename*=UTF-8''file")


if __name__ == "__main__":
    unittest.main()
