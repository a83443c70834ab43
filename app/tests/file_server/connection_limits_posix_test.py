"""The real file server against crowds, started as a desktop session starts
programs: a soft descriptor limit of 1024. Linux alone lets a test start a
process under a limit of its choosing (prlimit) and read its memory and its
sockets from /proc. No crowd of idle connections, stalled downloads or
half-sent headers may keep another visitor out for good, and header blocks
still arriving hold a bounded amount of memory, whatever their number."""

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

TEN = b"0123456789"
MIB = 1 << 20
KIB = 1 << 10
HEADER_MEMORY = 64 * MIB
OWN_HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
HOST_HARD = min(4096, OWN_HARD)
GET_TEN = b"GET /files?id=T HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
GET_BIG = b"GET /files?id=B HTTP/1.1\r\nHost: x\r\n\r\n"


def server_sockets(port):
    """(remote port, state, bytes not yet read) of the server's connections on `port`."""
    out = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.split(":")[1], 16) != port or state == "0A":  # 0A: listening
                continue
            out.append((int(remote.split(":")[1], 16), state, int(fields[4].split(":")[1], 16)))
    return out


def connection_ended(port, client):
    """Whether the server has closed its side of the connection from `client`."""
    mine = client.getsockname()[1]
    return all(state != "01" for remote, state, _ in server_sockets(port) if remote == mine)  # 01: established


@unittest.skipIf(OWN_HARD < 2200, f"the test needs 2200 descriptors; its hard limit is {OWN_HARD}")
class CrowdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.own_limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (OWN_HARD, OWN_HARD))
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-crowd-"))
        with open(os.path.join(cls.tmp, "ten.bin"), "wb") as f:
            f.write(TEN)
        with open(os.path.join(cls.tmp, "big.bin"), "wb") as f:
            f.truncate(64 * MIB)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.own_limit)

    def start_host(self, hard, timeouts_ms=None, env=None):
        host = Host(wrapper=("prlimit", f"--nofile=1024:{hard}", "--"), env=env)
        self.addCleanup(host.close)
        if timeouts_ms:
            self.assertEqual(host.cmd("limits %d %d %d" % timeouts_ms), "ok")
        for share_id, name in (("T", "ten.bin"), ("B", "big.bin")):
            self.assertEqual(host.cmd(f"share {share_id} {os.path.join(self.tmp, name)}"), "ok")
        return host, host.start()

    def crowd(self, port, count, request):
        sockets = []
        for _ in range(count):
            s = socket.socket()
            self.addCleanup(s.close)
            # A reader that stops at once: the server's sends soon find the buffers full.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            if request:
                s.sendall(request)
            sockets.append(s)
        return sockets

    def test_a_crowd_does_not_keep_a_visitor_out(self):
        # Up to the hard limit the descriptors are there at once; at the hard
        # limit itself only the time-outs (here 1 s) give them back.
        for hard, timeouts_ms in ((HOST_HARD, None), (1024, (1000, 1000, 1000))):
            for name, count, request in (("idle connections", 1100, b""),
                                         ("stalled downloads", 600, GET_BIG)):
                with self.subTest(f"{count} {name}, hard limit {hard}"):
                    host, port = self.start_host(hard, timeouts_ms)
                    if timeouts_ms and host.maps_library("libubsan"):
                        # Its type checks test memory through a pipe: with no
                        # descriptor left they fail, and the process ends.
                        self.skipTest("the sanitizer cannot run out of descriptors")
                    soft = resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE)[0]
                    self.assertEqual(soft, hard, "the soft limit is raised to the hard one")
                    crowd = self.crowd(port, count, request)
                    if timeouts_ms is None:
                        status, _, body, _ = exchange(port, GET_TEN)
                        self.assertEqual((status, body), (200, TEN))
                    else:
                        # Until the crowd's descriptors are given back, a
                        # visitor may find none for the file: it asks again.
                        wait_until(lambda: exchange(port, GET_TEN)[::2] == (200, TEN),
                                   "a visitor's download", timeout=120)
                    for s in crowd:
                        s.close()

    def test_header_blocks_still_arriving_hold_bounded_memory(self):
        # The sanitizer's quarantine would keep every freed buffer for a while.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0")
        host, port = self.start_host(HOST_HARD, env=env)
        self.assertEqual(exchange(port, GET_TEN)[0], 200)

        def all_read():
            wait_until(lambda: sum(unread for _, _, unread in server_sockets(port)) == 0,
                       "the server to read what was sent", timeout=120)

        # What 2000 connections cost, each with a header block just begun...
        crowd = self.crowd(port, 2000, b"GET /files?id=T HTTP/1.1\r\nHost: x\r\n")
        all_read()
        rss_begun = host.status("VmRSS")
        # ... and what 190 KiB more of each block add.
        pad = b"X-Pad: " + b"p" * (190 * KIB)
        for s in crowd:
            try:
                s.sendall(pad)
            except (BrokenPipeError, ConnectionResetError):
                pass
        all_read()
        grown = (host.status("VmRSS") - rss_begun) * KIB
        # Without the bound: 2000 buffers of 256 KiB, some 500 MiB. The slack
        # is the sanitizer's shadow of the buffers, the allocator's rounding
        # and the refusals' own answers.
        self.assertLess(grown, HEADER_MEMORY + 32 * MIB)

        refused = 0
        for s in crowd:
            s.setblocking(False)
            try:
                refused += s.recv(64).startswith(b"HTTP/1.1 431 ")
            except BlockingIOError:
                pass
        self.assertGreater(refused, 1000, "the blocks beyond the bound are refused")
        for s in crowd:
            s.close()
        # What the blocks held is given back with them.
        wait_until(lambda: exchange(port, GET_TEN)[::2] == (200, TEN), "a visitor's download")


class TimeOutTest(unittest.TestCase):
    """Each way a visitor can keep a connection waiting ends it (the host's
    time-outs are 1 s here, where the program's own are minutes)."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-timeouts-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        with open(os.path.join(self.tmp, "ten.bin"), "wb") as f:
            f.write(TEN)
        with open(os.path.join(self.tmp, "big.bin"), "wb") as f:
            f.truncate(64 * MIB)
        self.host = Host()
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.cmd("limits 1000 1000 1000"), "ok")
        for share_id, name in (("T", "ten.bin"), ("B", "big.bin")):
            self.assertEqual(self.host.cmd(f"share {share_id} {os.path.join(self.tmp, name)}"), "ok")
        self.port = self.host.start()

    def connect(self):
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.port))
        return s

    def test_each_wait_on_the_visitor_ends(self):
        def nothing_sent(s):
            pass

        def one_request_answered(s):
            s.sendall(GET_TEN.replace(b"Connection: close\r\n", b""))
            answer = b""
            while not answer.endswith(TEN):
                answer += s.recv(4096)

        def header_trickled(s):
            # A byte every 0.1 s keeps well inside the idle time-out.
            for byte in b"GET /files?id=T HTTP/1.1\r\nX-Pad: " + b"p" * 1000:
                if connection_ended(self.port, s):
                    return
                try:
                    s.send(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    return
                time.sleep(0.1)

        def download_unread(s):
            s.sendall(GET_BIG)

        for name, visit in (("nothing sent", nothing_sent),
                            ("idle after an answer", one_request_answered),
                            ("a header block trickled", header_trickled),
                            ("a download not read", download_unread)):
            with self.subTest(name):
                s = self.connect()
                visit(s)
                wait_until(lambda: connection_ended(self.port, s), "the server to end the connection")
                s.settimeout(30)
                data, _ = read_all(s)
                if visit is download_unread:
                    self.assertLess(len(data), 64 * MIB, "the download was cut off")
        status, _, body, _ = exchange(self.port, GET_TEN)
        self.assertEqual((status, body), (200, TEN))


if __name__ == "__main__":
    unittest.main()
