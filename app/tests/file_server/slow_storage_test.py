"""A share on slow storage does not hold up the downloads of another share.

The platform layer's test hook makes every open and read below one folder
wait, as on a network folder, or only the reads, as on a disk that has to
spin up. More downloads than the server has threads of either kind stall
there, small files and big ones (sent straight from the file), every one of
them at once: those beyond the blocking pool on spare threads. A download
from a share elsewhere on the same disk must still be answered, whether the
system opens it at once (a disk's own file system on Linux) or on a blocking
thread (Windows, where every open may wait), and the stalled ones must all
finish once the storage answers again.
"""

import http.client
import os
import shutil
import tempfile
import threading
import unittest

from file_server_host import Host
from waiting import wait_until


def get(port, target, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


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

    def stall(self, how, name):
        _, workers, _, blocking = self.host.cmd("threads").split()
        stalled = max(int(workers), int(blocking)) + 2
        # Released below; the limit only keeps a broken run from hanging.
        self.assertEqual(self.host.cmd(f"slow {self.slow} 60000 {how}"), "ok")
        released = False
        results = []

        def slow_download():
            results.append(get(self.port, f"/files?id=slow&path={name}", 90))

        threads = [threading.Thread(target=slow_download) for _ in range(stalled)]
        try:
            for t in threads:
                t.start()
            # Every thread of the blocking pool is now held by the slow share,
            # and the rest of its downloads wait on spare threads.
            wait_until(lambda: int(self.host.cmd("stalled")) == stalled,
                       "every download of the slow share to stall")
            for _ in range(3):
                self.assertEqual(get(self.port, "/files?id=fast&path=b.bin", 10),
                                 (200, self.fast_data))
            status, body = get(self.port, "/files?id=fast", 10)
            self.assertEqual(status, 200)
            self.assertIn(b"b.bin", body)
            self.assertEqual(results, [])
            self.host.cmd("slow - 0")
            released = True
            for t in threads:
                t.join(60)
        finally:
            if not released:
                self.host.cmd("slow - 0")
            for t in threads:
                t.join(60)
        self.assertEqual(results, [(200, self.slow_data[name])] * stalled)

    def test_a_share_whose_opens_stall_does_not_hold_up_another(self):
        self.stall("", "a.bin")

    def test_a_share_whose_reads_stall_does_not_hold_up_another(self):
        self.stall("reads", "big.bin")


if __name__ == "__main__":
    unittest.main()
