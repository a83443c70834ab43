"""A share on slow storage does not hold up the other shares.

The slow share is a FUSE file system of the tests' own (slow_fs.py) over a
folder; told to, it makes its opens, listings or reads wait, as a network
folder or a disk that has to spin up does. The storage is slow in the
system, so the program under test is the one that ships. Its names stay in
the kernel's caches, so only the file system's own calls wait, and the
server has to know from the mount's type that a FUSE open may wait.

More requests than the server has threads of any kind stall there:
downloads, small and big, archives, folder pages, selections and the page of
all shares. A share elsewhere, on the root file system or on a second disk,
must still answer meanwhile, and every stalled request must finish once the
storage answers again. The slow share holds at most as many blocking
threads as the pool has; with every blocking thread held by slow shares, a
share on either disk is still served through the open that needs none.

Under Wine every open of a file is made by the Wine server for all the
programs it serves, so an open that waits holds up the whole emulated
system: there only reads are made to wait.
"""

import math
import os
import shutil
import tempfile
import threading
import unittest

from file_server_host import Host
from loopback_http import get
from native import UNDER_WINE
from slow_fs import LoopDevice, LoopExt4, SlowFs
from waiting import wait_until
from zip_readers import check_archive

WINE_OPENS = ("under Wine the Wine server makes every open of a file for all its programs, "
              "so a slow open would hold up the whole emulated system, not one share")
WINE_LISTINGS = ("under Wine one folder listing that waits holds up every other file operation "
                 "of the program (another share's download timed out after 10 s), and the opens "
                 "of a selection would hold up the Wine server")
WINE_ALWAYS_POOL = ("Windows has no open that never waits: there every open is made on a "
                    "blocking thread")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def warm(folder):
    """Looks up every name below `folder`, so that the kernel holds them."""
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            os.stat(os.path.join(dirpath, name))


class SlowShareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillow-slow-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        d = self.dir
        self.slow_data = {"a.bin": os.urandom(4096), "big.bin": os.urandom(512 * 1024)}
        for name, data in self.slow_data.items():
            write(f"{d}/slow-src/{name}", data)
        write(f"{d}/slow-src/sub/c.txt", b"c")
        self.slow_folder = {"a.bin": self.slow_data["a.bin"], "big.bin": self.slow_data["big.bin"],
                            "sub/": None, "sub/c.txt": b"c"}
        self.fast_data = os.urandom(4096)
        write(f"{d}/fast/b.bin", self.fast_data)
        write(f"{d}/fast/docs/d.txt", b"d")
        self.slow = f"{d}/slow"
        os.mkdir(self.slow)
        self.fs = self.mount_slow(f"{d}/slow-src", self.slow)

        self.host = Host()
        self.addCleanup(self.host.close)
        self.share("slow", self.slow)
        self.share("fast", f"{d}/fast")
        self.port = self.host.start()
        _, workers, _, blocking, _, spares = self.host.cmd("threads").split()
        self.workers, self.blocking, self.spares = int(workers), int(blocking), int(spares)

    def mount_slow(self, source, mount_point, block_device=None):
        fs = SlowFs(source, mount_point, block_device)
        # After the host has ended (cleanups run last in, first out).
        self.addCleanup(fs.close)
        warm(mount_point)
        return fs

    def share(self, share_id, path):
        self.assertEqual(self.host.cmd(f"share {share_id} {path}"), "ok")

    def while_stalled(self, fs, steps, targets, held, fast):
        """Sends one request for each of `targets` while `fs` makes `steps`
        wait, waits until `held` calls wait there, runs fast(), whose
        requests must be answered meanwhile, then lets the storage answer
        and returns what the stalled requests got, in the order of
        `targets`."""
        # Released below; the limit only keeps a broken run from hanging.
        fs.slow(60000, steps)
        released = False
        results = [None] * len(targets)

        def slow_request(i):
            results[i] = get(self.port, targets[i], 120)

        threads = [threading.Thread(target=slow_request, args=(i,)) for i in range(len(targets))]
        try:
            for t in threads:
                t.start()
            wait_until(lambda: fs.stalled() >= held, "the slow share's requests to stall")
            fast()
            self.assertEqual(results, [None] * len(targets))
            fs.fast()
            released = True
        finally:
            if not released:
                fs.fast()
            for t in threads:
                t.join(120)
        self.assertNotIn(None, results)
        return results

    def archive_is(self, body, share, files):
        path = os.path.join(self.dir, "got.zip")
        with open(path, "wb") as f:
            f.write(body)
        check_archive(path, {f"{share}/": None, **{f"{share}/{n}": d for n, d in files.items()}})

    def fast_share_answers(self):
        for _ in range(3):
            self.assertEqual(get(self.port, "/files?id=fast&path=b.bin", 10),
                             (200, self.fast_data))
        status, body = get(self.port, "/files?id=fast", 10)
        self.assertEqual(status, 200)
        self.assertIn(b"b.bin", body)

    def stall_downloads(self, steps, size):
        # More than the server has lanes and workers and more than the pool
        # has threads; the slow share holds as many as the pool has. A file
        # each, small ones (read with their open) or big ones (sent straight
        # from the file).
        count = max(self.workers, self.blocking) + 2
        files = {f"f{size}-{i}.bin": os.urandom(size) for i in range(count)}
        for name, data in files.items():
            write(f"{self.dir}/slow-src/{name}", data)
        warm(self.slow)
        results = self.while_stalled(self.fs, steps,
                                     [f"/files?id=slow&path={name}" for name in files],
                                     self.blocking, self.fast_share_answers)
        self.assertEqual(results, [(200, data) for data in files.values()])

    def test_a_share_whose_opens_stall_does_not_hold_up_another(self):
        if UNDER_WINE:
            self.skipTest(WINE_OPENS)
        self.stall_downloads("open", 4096)

    def test_a_share_whose_reads_stall_does_not_hold_up_another(self):
        self.stall_downloads("read", 4096)
        self.stall_downloads("read", 512 * 1024)

    def test_archives_of_a_share_whose_reads_stall_do_not_hold_up_another(self):
        # Each writer of the slow share waits at its first read: as many wait
        # as the pool has threads, the rest wait for the share's turn.
        count = self.blocking + 2

        def fast():
            status, body = get(self.port, "/files?id=fast&zip", 10)
            self.assertEqual(status, 200)
            self.archive_is(body, "fast", {"b.bin": self.fast_data, "docs/": None,
                                           "docs/d.txt": b"d"})
            self.assertEqual(get(self.port, "/files?id=fast&path=b.bin", 10),
                             (200, self.fast_data))

        results = self.while_stalled(self.fs, "read", ["/files?id=slow&zip"] * count,
                                     self.blocking, fast)
        for status, body in results:
            self.assertEqual(status, 200)
            self.archive_is(body, "slow", self.slow_folder)

    def test_pages_and_selections_of_a_slow_share_do_not_hold_up_another(self):
        # Folders are found at once: what waits is the listing of a folder
        # page and of the size walk of the page of all shares, and the opens
        # of a selection's items.
        if UNDER_WINE:
            self.skipTest(WINE_LISTINGS)
        for i in range(3):
            write(f"{self.dir}/slow-src/p{i}/x.txt", b"x")
        warm(self.slow)
        self.assertEqual(self.host.cmd("browse all on"), "ok")
        pages = [f"/files?id=slow&path=p{i}" for i in range(3)] + ["/files?id=all"]
        selections = ["/files?id=slow&sel=a.bin&sel=sub"] * 3
        steps = "open,list"

        def fast():
            self.fast_share_answers()
            status, body = get(self.port, "/files?id=fast&path=docs", 10)
            self.assertEqual(status, 200)
            self.assertIn(b"d.txt", body)
            status, body = get(self.port, "/files?id=fast&sel=b.bin", 10)
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"PK"))
            status, body = get(self.port, "/files?id=fast&zip", 10)
            self.assertEqual(status, 200)
            self.archive_is(body, "fast", {"b.bin": self.fast_data, "docs/": None,
                                           "docs/d.txt": b"d"})

        targets = pages + selections
        results = self.while_stalled(self.fs, steps, targets, len(targets), fast)
        for target, (status, body) in zip(targets, results):
            self.assertEqual(status, 200, target)
            if "sel=" in target:
                self.assertTrue(body.startswith(b"PK"), target)
            elif "path=" in target:
                self.assertIn(b"x.txt", body, target)
            else:
                self.assertIn(b"slow", body, target)

    def test_a_fuseblk_share_is_judged_as_storage_that_may_wait(self):
        # A user-space file system on a block device of its own, as ntfs-3g
        # and exfat drives are mounted: its device number is a disk's, but
        # every open is a round trip to its daemon.
        if UNDER_WINE:
            self.skipTest(WINE_OPENS)
        loop = LoopDevice(f"{self.dir}/blk.img", 1 << 20)
        self.addCleanup(loop.close)
        os.mkdir(f"{self.dir}/blk")
        fs = self.mount_slow(f"{self.dir}/slow-src", f"{self.dir}/blk", loop.device)
        with open("/proc/self/mountinfo") as f:
            self.assertIn(" - fuseblk ", next(line for line in f if f" {self.dir}/blk " in line))
        self.share("blk", f"{self.dir}/blk")
        # More than there are lanes: on a lane, these opens would hold them all.
        count = self.workers + 2
        results = self.while_stalled(fs, "open", ["/files?id=blk&path=a.bin"] * count,
                                     min(count, self.blocking), self.fast_share_answers)
        self.assertEqual(results, [(200, self.slow_data["a.bin"])] * count)

    def second_disk(self):
        """A share "disk2" on an ext4 file system of its own, with e.bin."""
        mount_point = f"{self.dir}/disk2"
        os.mkdir(mount_point)
        disk = LoopExt4(f"{self.dir}/disk2.img", mount_point)
        self.addCleanup(disk.close)
        data = os.urandom(4096)
        write(f"{mount_point}/share/e.bin", data)
        self.share("disk2", f"{mount_point}/share")
        return data

    def test_a_share_on_a_second_disk_answers_while_72_requests_stall_another(self):
        data = self.second_disk()
        # Every blocking thread the server may start, and more: the slow share
        # holds the pool's count of them, the rest wait for its turn.
        count = self.blocking + self.spares + 8

        def fast():
            for _ in range(3):
                self.assertEqual(get(self.port, "/files?id=disk2&path=e.bin", 10), (200, data))
            status, body = get(self.port, "/files?id=disk2", 10)
            self.assertEqual(status, 200)
            self.assertIn(b"e.bin", body)
            self.fast_share_answers()
            self.assertEqual(self.fs.stalled(), self.blocking)

        results = self.while_stalled(self.fs, "read", ["/files?id=slow&path=a.bin"] * count,
                                     self.blocking, fast)
        self.assertEqual(results, [(200, self.slow_data["a.bin"])] * count)

    def test_with_every_blocking_thread_stalled_either_disk_is_served_at_once(self):
        # The open that never waits, on the root file system and across a
        # mount point onto a second disk alike: it needs no blocking thread.
        if UNDER_WINE:
            self.skipTest(WINE_ALWAYS_POOL)
        data = self.second_disk()
        shares = math.ceil((self.blocking + self.spares) / self.blocking) + 1
        targets = []
        for i in range(shares):
            write(f"{self.dir}/slow-src/s{i}/x.bin", b"x" * 1000)
            warm(f"{self.slow}/s{i}")
            self.share(f"s{i}", f"{self.slow}/s{i}")
            targets += [f"/files?id=s{i}&path=x.bin"] * self.blocking

        def fast():
            self.assertEqual(self.fs.stalled(), self.blocking + self.spares)
            for _ in range(3):
                self.assertEqual(get(self.port, "/files?id=disk2&path=e.bin", 10), (200, data))
                self.assertEqual(get(self.port, "/files?id=fast&path=b.bin", 10),
                                 (200, self.fast_data))

        results = self.while_stalled(self.fs, "read", targets, self.blocking + self.spares, fast)
        self.assertEqual(results, [(200, b"x" * 1000)] * len(targets))


if __name__ == "__main__":
    unittest.main()
