"""A share on slow storage does not hold up the downloads of another share.

The platform layer's test hook makes every open and read below one folder
wait, as on a network folder, or only the reads, as on a disk that has to
spin up. More downloads than the server has threads of either kind stall
there, small files and big ones (sent straight from the file), every one of
them at once: those beyond the blocking pool on spare threads. A download
from a share elsewhere on the same disk must still be answered, whether the
system opens it at once (a disk's own file system on Linux) or on a blocking
thread (Windows, where every open may wait), and the stalled ones must all
finish once the storage answers again. So must an archive of the other
share while more archives of the slow one than the pool has threads wait on
their reads.
"""

import os
import shutil
import tempfile
import threading
import unittest

from file_server_host import Host
from loopback_http import get
from waiting import wait_until
from zip_readers import check_archive


class SlowShareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillow-slow-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.slow = os.path.join(self.dir, "slow")
        self.fast = os.path.join(self.dir, "fast")
        os.mkdir(self.slow)
        os.mkdir(self.fast)
        self.slow_data = {"a.bin": os.urandom(4096), "big.bin": os.urandom(512 * 1024)}
        self.fast_data = os.urandom(4096)
        for name, data in self.slow_data.items():
            with open(os.path.join(self.slow, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.fast, "b.bin"), "wb") as f:
            f.write(self.fast_data)
        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd(f"share slow {self.slow}"), "ok")
        self.assertEqual(self.host.cmd(f"share fast {self.fast}"), "ok")
        self.port = self.host.start()
        _, workers, _, blocking = self.host.cmd("threads").split()
        self.workers, self.blocking = int(workers), int(blocking)

    def while_stalled(self, how, target, count, held, fast):
        """Sends `count` requests for `target` of the slow share, whose
        storage stalls as `how` says, waits until `held` calls wait there,
        runs fast(), whose requests to the other share must be answered
        meanwhile, then lets the storage answer and returns what the stalled
        requests got."""
        # Released below; the limit only keeps a broken run from hanging.
        self.assertEqual(self.host.cmd(f"slow {self.slow} 60000 {how}"), "ok")
        released = False
        results = []

        def slow_request():
            results.append(get(self.port, target, 90))

        threads = [threading.Thread(target=slow_request) for _ in range(count)]
        try:
            for t in threads:
                t.start()
            wait_until(lambda: int(self.host.cmd("stalled")) >= held,
                       "the slow share's requests to stall")
            fast()
            self.assertEqual(results, [])
            self.host.cmd("slow - 0")
            released = True
        finally:
            if not released:
                self.host.cmd("slow - 0")
            for t in threads:
                t.join(60)
        self.assertEqual(len(results), count)
        return results

    def archive_is(self, body, share, files):
        path = os.path.join(self.dir, "got.zip")
        with open(path, "wb") as f:
            f.write(body)
        check_archive(path, {f"{share}/": None, **{f"{share}/{n}": d for n, d in files.items()}})

    def stall_downloads(self, how, name):
        # Every thread of the blocking pool held by the slow share, and the
        # rest of its downloads waiting on spare threads.
        stalled = max(self.workers, self.blocking) + 2

        def fast():
            for _ in range(3):
                self.assertEqual(get(self.port, "/files?id=fast&path=b.bin", 10),
                                 (200, self.fast_data))
            status, body = get(self.port, "/files?id=fast", 10)
            self.assertEqual(status, 200)
            self.assertIn(b"b.bin", body)

        results = self.while_stalled(how, f"/files?id=slow&path={name}", stalled, stalled, fast)
        self.assertEqual(results, [(200, self.slow_data[name])] * stalled)

    def test_a_share_whose_opens_stall_does_not_hold_up_another(self):
        self.stall_downloads("", "a.bin")

    def test_a_share_whose_reads_stall_does_not_hold_up_another(self):
        self.stall_downloads("reads", "big.bin")

    def test_archives_of_a_share_whose_reads_stall_do_not_hold_up_another(self):
        # Each writer of the slow share waits at its first read: once as many
        # wait as the pool has threads, the pool is theirs, and the writers
        # beyond it (on spare threads) may still be on their way.
        stalled = self.blocking + 2

        def fast():
            status, body = get(self.port, "/files?id=fast&zip", 10)
            self.assertEqual(status, 200)
            self.archive_is(body, "fast", {"b.bin": self.fast_data})
            self.assertEqual(get(self.port, "/files?id=fast&path=b.bin", 10),
                             (200, self.fast_data))

        results = self.while_stalled("reads", "/files?id=slow&zip", stalled, self.blocking, fast)
        for status, body in results:
            self.assertEqual(status, 200)
            self.archive_is(body, "slow", self.slow_data)


if __name__ == "__main__":
    unittest.main()
