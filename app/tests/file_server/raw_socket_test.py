"""The real file server attacked over raw sockets: malformed and oversized
requests and visitors who hang up mid-body. After each of these the process
must still be there and serving, and what the visitors took (connections,
handles, threads) must be given back. The host runs on either system (under
Wine for the Windows build); raw_socket_posix_test.py holds what needs Linux.
"""

import fcntl
import io
import os
import shutil
import socket
import struct
import tempfile
import termios
import time
import unittest
import zipfile

from file_server_host import Host
from raw_http import exchange, read_all
from waiting import wait_until

MAX_HEADER = 192 * 1024
BAD = "некорректный запрос".encode()
URI_TOO_LONG = "слишком длинный адрес запроса".encode()
TOO_LARGE = "слишком большие заголовки запроса".encode()
MIB = 1 << 20


def padded_get(target, total, extra=b""):
    """A GET whose header block is exactly `total` bytes long, padded in the target."""
    tail = b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"
    start = b"GET " + target.encode() + b"&pad="
    return start + b"p" * (total - len(start) - len(tail)) + tail


def chunked(route, trailer, method=b"GET"):
    return (method + b" " + route + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"5\r\nhello\r\n0\r\n" + trailer + b"\r\n")


def form_name(i):
    # 3 digits and 126 two-byte letters: 255 bytes, the longest name Linux allows.
    return f"{i:03d}" + "ж" * 126


class RawSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-raw-"))
        os.makedirs(os.path.join(cls.tmp, "docs", "form"))
        with open(os.path.join(cls.tmp, "docs", "ten.bin"), "wb") as f:
            f.write(b"0123456789")
        cls.big_data = os.urandom(2 * MIB)
        with open(os.path.join(cls.tmp, "big.bin"), "wb") as f:
            f.write(cls.big_data)
            f.truncate(32 * MIB)
        for i in range(200):
            with open(os.path.join(cls.tmp, "docs", "form", form_name(i)), "wb") as f:
                f.write(str(i).encode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def setUp(self):
        self.host = Host()
        self.addCleanup(self.host.close)
        for share_id, rel in (("T", "docs/ten.bin"), ("D", "docs"), ("BIG", "big.bin")):
            self.assertEqual(self.host.cmd(f"share {share_id} {os.path.join(self.tmp, rel)}"), "ok")
        self.port = self.host.start()

    def assert_serving(self, port=None):
        status, _, body, _ = exchange(port or self.port, b"GET /files?id=T HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertIsNone(self.host.proc.poll(), "the host process ended")

    def test_requests_table(self):
        form = "/files?id=D&path=form&" + "&".join(
            "sel=" + "".join(f"%{b:02X}" for b in form_name(i).encode()) for i in range(200))
        routes = [b"/files?id=T", b"/files?id=D", b"/files?id=D&zip=1", b"/files", b"/nothing"]
        cases = []
        for route in routes:
            for method in (b"GET", b"HEAD", b"POST"):
                cases += [
                    (f"trailer value {route} {method}", chunked(route, b"X-Big: " + b"v" * 70000 + b"\r\n",
                                                               method), 400, BAD),
                    (f"trailer name {route} {method}", chunked(route, b"X" * 70000 + b": v\r\n", method),
                     400, BAD),
                    (f"trailer beyond the buffer {route} {method}",
                     chunked(route, b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(300)),
                             method), 431, TOO_LARGE),
                ]
        cases += [
            ("trailer field under the limit", chunked(b"/files?id=T", b"X-Big: " + b"v" * 65535 + b"\r\n"),
             200, b"0123456789"),
            ("header block just under the limit", padded_get("/files?id=T", MAX_HEADER), 200, b"0123456789"),
            ("header block just over the limit", padded_get("/files?id=T", MAX_HEADER + 1), 431, TOO_LARGE),
            ("many fields over the limit", b"GET /files?id=T HTTP/1.1\r\n" +
             b"".join(b"X-%d: %s\r\n" % (i, b"v" * 2000) for i in range(100)) + b"\r\n", 431, TOO_LARGE),
            ("request line alone over the limit", b"GET /files?id=T&pad=" + b"p" * (MAX_HEADER + 10), 414,
             URI_TOO_LONG),
            ("header line over 64 KiB", b"GET /files?id=T HTTP/1.1\r\nX-Long: " + b"v" * 70000 + b"\r\n\r\n",
             431, TOO_LARGE),
            ("HEAD with the request line alone over the limit",
             b"HEAD /files?id=T&pad=" + b"p" * (MAX_HEADER + 10), 414, b""),
            ("control byte in a header value", b"GET /files?id=T HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", 400, BAD),
            ("two different Content-Length", b"POST /files HTTP/1.1\r\nContent-Length: 1\r\n"
             b"Content-Length: 2\r\n\r\nab", 400, BAD),
            ("Content-Length with chunked", b"POST /files HTTP/1.1\r\nContent-Length: 5\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, BAD),
            ("negative Content-Length", b"GET /files HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400, BAD),
            ("bad chunk size", b"GET /files?id=T HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
             400, BAD),
            # What follows such a header cannot be told from a next request.
            *((f"Transfer-Encoding {coding.decode()}", b"GET /files?id=T HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
               coding + b"\r\n\r\nGET /files?id=T HTTP/1.1\r\nHost: x\r\n\r\n", 400, BAD)
              for coding in (b"identity", b"xchunked", b"chunked, gzip")),
            ("binary request line", b"\x00\x01\x02 nonsense\r\n\r\n", 400, BAD),
            ("unknown version", b"GET / HTTP/9.9\r\n\r\n", 400, BAD),
            ("200-row form", b"GET " + form.encode() + b" HTTP/1.1\r\nHost: x\r\nUser-Agent: " +
             b"u" * 300 + b"\r\n\r\n", 200, None),
        ]
        for name, request, status, body in cases:
            with self.subTest(name):
                got_status, headers, got_body, reset = exchange(self.port, request)
                self.assertFalse(reset, "the answer was lost to a reset")
                self.assertEqual(got_status, status)
                head = request.startswith(b"HEAD")
                if body is not None:
                    self.assertEqual(got_body, b"" if head else body)
                if status >= 400:
                    self.assertEqual(headers.get("Connection"), "close")
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                if body is None:
                    names = zipfile.ZipFile(io.BytesIO(got_body)).namelist()
                    self.assertEqual(sorted(names), sorted(form_name(i) for i in range(200)))
                self.assert_serving()

    def test_requests_that_arrive_in_pieces(self):
        """A visitor on a slow line: the request comes a few bytes at a time,
        split anywhere, even inside a line end."""
        cases = [
            ("a range, byte by byte", b"GET /files?id=T HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n"
             b"Connection: close\r\n\r\n", 1, 206, b"2345"),
            ("a chunked body, three bytes at a time", chunked(b"/files?id=T", b"X-T: 1\r\n")[:-2] +
             b"\r\n", 3, 200, b"0123456789"),
        ]
        for name, request, step, status, body in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    for at in range(0, len(request), step):
                        s.sendall(request[at:at + step])
                        time.sleep(0.002)
                    s.shutdown(socket.SHUT_WR)
                    data, reset = read_all(s)
                self.assertFalse(reset)
                head, _, got = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), head[:40])
                self.assertEqual(got, body)
                self.assert_serving()

    def hang_up_mid_download(self, rounds):
        for i in range(rounds):
            whole = i % 2 == 0
            start = 0 if whole else 12345
            with self.subTest(i=i, whole=whole):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                extra = b"" if whole else b"Range: bytes=12345-\r\n"
                s.sendall(b"GET /files?id=BIG HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")
                data = bytearray()
                while len(data) < MIB + 4096:
                    data += s.recv(1 << 16)
                head, _, body = bytes(data).partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 206" if start else b"HTTP/1.1 200"))
                self.assertEqual(body[:MIB], self.big_data[start:start + MIB])
                # Each way of going away: a reset, a shutdown, a plain close with unread data.
                if i % 3 == 0:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif i % 3 == 1:
                    s.shutdown(socket.SHUT_RDWR)
                s.close()
                self.assertIsNone(self.host.proc.poll(), "the host process ended")

    def stop_reading_until_the_server_waits(self):
        """A download whose visitor reads nothing until the bytes stop coming,
        so that the server has had to wait for the socket, then resets."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"GET /files?id=BIG HTTP/1.1\r\nHost: x\r\n\r\n")
            queued, still_since = -1, time.monotonic()
            deadline = still_since + 60
            while time.monotonic() < deadline:
                now = struct.unpack("i", fcntl.ioctl(s, termios.FIONREAD, b"\0" * 4))[0]
                if now != queued:
                    queued, still_since = now, time.monotonic()
                elif queued > 0 and time.monotonic() - still_since > 1:
                    break
                time.sleep(0.05)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def test_visitors_hanging_up_mid_download(self):
        # What the server makes once, the first time it has to wait for a
        # socket to take more (on Windows the run-time's waiting thread and its
        # sockets), is there before the counts are taken.
        self.stop_reading_until_the_server_waits()
        self.assert_serving()
        handles, threads = self.host.handles(), self.host.threads()
        self.hang_up_mid_download(25)
        self.assert_serving()
        # Fewer is fine: the count may have been taken while the server was
        # still closing the connection that it had just answered.
        wait_until(lambda: self.host.handles() <= handles, "handles back to where they were")
        wait_until(lambda: self.host.threads() == threads, "threads back to where they were")


if __name__ == "__main__":
    unittest.main()
