"""What a folder page lists can be downloaded and archived, and the other way
round: the real file server on loopback, a real HTTP client, and the archive
read by unzip, 7zz, bsdtar and zipfile.

Names that Windows reserves are ordinary names on Linux; a name that the path
rules refuse (a control character; on Windows also its reserved names, which a
Windows program cannot open as files) is neither listed nor archived.
"""

import html
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from file_server_host import Host
from loopback_http import get
from native import UNDER_WINE
from zip_readers import check_archive

RESERVED = ["aux.c", "con.h", "a:b", "a\\b", "name.", "name ", "NUL", "com1.txt"]
CONTROLS = ["tab\there", "bell\x07"]
if UNDER_WINE:
    ORDINARY = ["plain.txt", "Кот & «x».txt", "a b", "100%.txt", "#1", "auxiliary.c"]
    REFUSED = RESERVED + CONTROLS
else:
    ORDINARY = RESERVED
    REFUSED = CONTROLS
# The folder "con" holds prn.txt: listed where "con" is an ordinary name.
CON_LISTED = not UNDER_WINE


class ListingLinksTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-names-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dir = os.path.join(self.tmp, "names")
        os.makedirs(os.path.join(self.dir, "con"))
        self.contents = {}
        for i, name in enumerate(ORDINARY + REFUSED):
            data = f"{i}:{name}".encode()
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
            self.contents[name] = data
        with open(os.path.join(self.dir, "con", "prn.txt"), "wb") as f:
            f.write(b"inner")
        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd(f"share N {self.dir}"), "ok")
        self.port = self.host.start()

    def get(self, target):
        return get(self.port, target, timeout=30)

    def test_every_row_opens_and_the_archive_holds_exactly_the_rows(self):
        status, page = self.get("/files?id=N")
        self.assertEqual(status, 200)
        rows = dict((html.unescape(value), html.unescape(href)) for value, href in re.findall(
            r'<input type="checkbox" name="sel" value="([^"]*)"[^>]*><a class="n" href="([^"]*)"',
            page.decode()))
        self.assertEqual(sorted(rows), sorted(ORDINARY + ["con"] * CON_LISTED))

        for name, href in rows.items():
            with self.subTest(name=name):
                status, body = self.get(href)
                self.assertEqual(status, 200)
                if name != "con":
                    self.assertEqual(body, self.contents[name])
        self.assertEqual(self.get("/files?id=N&path=con/prn.txt")[0], 200 if CON_LISTED else 404)
        if CON_LISTED:
            self.assertEqual(self.get("/files?id=N&path=con/prn.txt"), (200, b"inner"))
        for name in REFUSED:
            with self.subTest(name=name):
                status, _ = self.get("/files?id=N&path=" + urllib.parse.quote(name))
                self.assertEqual(status, 404)

        archive = os.path.join(self.tmp, "all.zip")
        status, body = self.get("/files?id=N&zip=1")
        self.assertEqual(status, 200)
        with open(archive, "wb") as f:
            f.write(body)
        members = check_archive(archive)
        self.assertEqual(sorted(members),
                         sorted(["names/"] + ["names/con/", "names/con/prn.txt"] * CON_LISTED +
                                ["names/" + n for n in ORDINARY]))

        # Ticked rows come back as one archive of just those.
        sel = "&".join("sel=" + urllib.parse.quote(n) for n in ORDINARY)
        status, body = self.get("/files?id=N&" + sel)
        self.assertEqual(status, 200)
        with open(archive, "wb") as f:
            f.write(body)
        self.assertEqual(check_archive(archive, {n: self.contents[n] for n in ORDINARY}), ORDINARY)


if __name__ == "__main__":
    unittest.main()
