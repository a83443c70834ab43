"""A shared sub-folder swapped for a link to an outside folder, again and again,
while visitors ask for its file, its folder page, its selection and the ZIP of
the share: no answer may carry a byte from outside.

The server runs in `quillow-file-server-host` (QUILLOW_TOOLS_DIR); the swapping
runs in a process of its own, so that it truly races the server.
"""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from file_server_host import Host
from native import NO_LINKS, UNDER_WINE

OUTSIDE_BYTES = b"OUTSIDE-BYTES!" * 555  # 7770 bytes: the size text "7.6 КБ"
OUTSIDE_NAME = "only-outside.txt"
INSIDE_BYTES = b"inside bytes"

# Parks the real folder and the link under hidden names, so that between the
# swaps the share holds nothing else.
SWAPPER = r"""
import os, sys
root = sys.argv[1]
swap, real, link = (os.path.join(root, n) for n in ("swap", ".swap-real", ".swap-link"))
cycles = 0
while not os.path.exists(os.path.join(root, ".stop")):
    os.rename(swap, real)
    os.rename(link, swap)
    os.rename(swap, link)
    os.rename(real, swap)
    cycles += 1
    if cycles == 1:
        print("swapping", flush=True)
print(cycles, flush=True)
"""

TARGETS = {
    "file": "/files?id=S&path=swap/x.txt",
    "page": "/files?id=S&path=swap",
    "top page": "/files?id=S",
    "selection": "/files?id=S&sel=swap",
    "share zip": "/files?id=S&zip=1",
}
REQUESTS_PER_TARGET = 300


@unittest.skipIf(UNDER_WINE, NO_LINKS)
class SwapRaceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-swap-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        outside = os.path.join(self.tmp, "outside")
        self.root = os.path.join(self.tmp, "share")
        os.makedirs(outside)
        os.makedirs(os.path.join(self.root, "swap"))
        with open(os.path.join(outside, "x.txt"), "wb") as f:
            f.write(OUTSIDE_BYTES)
        with open(os.path.join(outside, OUTSIDE_NAME), "wb") as f:
            f.write(b"")
        with open(os.path.join(self.root, "swap", "x.txt"), "wb") as f:
            f.write(INSIDE_BYTES)
        with open(os.path.join(self.root, "keep.txt"), "wb") as f:
            f.write(b"keep")
        os.symlink(outside, os.path.join(self.root, ".swap-link"))
        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd(f"share S {self.root}"), "ok")
        self.port = self.host.start()

    def fetch_all(self, name, target, results):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            for _ in range(REQUESTS_PER_TARGET):
                conn.request("GET", target)
                response = conn.getresponse()
                results.append((name, response.status, response.read()))
        finally:
            conn.close()

    def test_nothing_from_outside_reaches_a_visitor(self):
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, self.root],
                                   stdout=subprocess.PIPE, text=True)
        results = []
        threads = [threading.Thread(target=self.fetch_all, args=(name, target, results))
                   for name, target in TARGETS.items()]
        try:
            self.assertEqual(swapper.stdout.readline(), "swapping\n")
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            open(os.path.join(self.root, ".stop"), "w").close()
            cycles = int(swapper.communicate(timeout=60)[0] or 0)
        self.assertEqual(swapper.returncode, 0)
        self.assertGreater(cycles, 0)

        self.assertEqual(len(results), len(TARGETS) * REQUESTS_PER_TARGET)
        leaks = [(name, status) for name, status, body in results
                 if b"OUTSIDE" in body or OUTSIDE_NAME.encode() in body
                 or "7.6 КБ".encode() in body]
        self.assertEqual(leaks, [])
        # The race was run for real: the inside file was served while it was there.
        served = [body for name, status, body in results if name == "file" and status == 200]
        self.assertIn(INSIDE_BYTES, served)


if __name__ == "__main__":
    unittest.main()
