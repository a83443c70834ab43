"""The real file server out of descriptors: Linux alone lets a test lower
another process's descriptor limit (RLIMIT_NOFILE) and read its descriptors
and CPU time from /proc. The server must neither spin nor stop serving the
connection it has, and must take the waiting visitors once descriptors are
there again."""

import os
import resource
import shutil
import socket
import tempfile
import time
import unittest

from file_server_host import Host
from raw_http import exchange, read_all
from waiting import wait_until


class OutOfDescriptorsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-raw-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ten = os.path.join(self.tmp, "ten.bin")
        with open(self.ten, "wb") as f:
            f.write(b"0123456789")
        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd(f"share T {self.ten}"), "ok")
        self.port = self.host.start()

    def assert_serving(self, port):
        status, _, body, _ = exchange(port, b"GET /files?id=T HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertIsNone(self.host.proc.poll(), "the host process ended")

    def cpu_ticks(self):
        with open(f"/proc/{self.host.proc.pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def limit_descriptors_to_what_is_open(self):
        """Lowers the host's descriptor limit to its lowest free number: every open fails."""
        soft, hard = resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE)
        used = {int(fd) for fd in os.listdir(f"/proc/{self.host.proc.pid}/fd")}
        lowest_free = next(n for n in range(len(used) + 1) if n not in used)
        resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        return soft, hard

    def test_out_of_descriptors(self):
        kept = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        kept.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        kept_file = kept.makefile("rb")

        def answer_on_kept():
            status = kept_file.readline()
            length = 0
            while (line := kept_file.readline()) != b"\r\n":
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            kept_file.read(length)
            return int(status.split()[1])

        self.assertEqual(answer_on_kept(), 404)
        limits = self.limit_descriptors_to_what_is_open()
        waiting = [socket.create_connection(("127.0.0.1", self.port), timeout=30) for _ in range(3)]
        for s in waiting:
            s.sendall(b"GET /files?id=T HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        before = self.cpu_ticks()
        time.sleep(3)
        spent = self.cpu_ticks() - before
        # A spinning accept loop burns a whole core: about 300 ticks in 3 s.
        self.assertLess(spent, 60)
        # The open connection is still served meanwhile.
        kept.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(answer_on_kept(), 404)
        resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE, limits)
        # The waiting visitors are taken once descriptors are there again.
        for s in waiting:
            data, reset = read_all(s)
            self.assertFalse(reset)
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:40])
            self.assertTrue(data.endswith(b"\r\n\r\n0123456789"))
            s.close()
        kept_file.close()
        kept.close()
        self.assert_serving(self.port)

        # With no server running and no descriptor to be had, the start fails with the system's text.
        self.assertEqual(self.host.cmd("remove T"), "ok")
        wait_until(lambda: not any(p.startswith("socket:") for p in self.host.open_paths()),
                   "the server's sockets closed")
        limits = self.limit_descriptors_to_what_is_open()
        self.assertEqual(self.host.cmd("start"),
                         "error не удалось поднять HTTP-сервер: Too many open files (os error 24)")
        resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE, limits)
        self.assertEqual(self.host.cmd(f"share T {self.ten}"), "ok")
        self.assert_serving(self.host.start())


if __name__ == "__main__":
    unittest.main()
