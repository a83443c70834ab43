"""The real file server attacked over raw sockets: malformed and oversized
requests, visitors who hang up mid-body, and a process out of descriptors.
After each of these the process must still be there and serving."""

import io
import os
import resource
import shutil
import socket
import struct
import tempfile
import time
import unittest
import zipfile

from file_server_host import Host
from waiting import wait_until

MAX_HEADER = 192 * 1024
BAD = "некорректный запрос".encode()
URI_TOO_LONG = "слишком длинный адрес запроса".encode()
TOO_LARGE = "слишком большие заголовки запроса".encode()
MIB = 1 << 20


def read_all(s):
    data = b""
    while True:
        try:
            chunk = s.recv(1 << 16)
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, False
        data += chunk


def dechunk(body):
    out = b""
    while True:
        line, _, body = body.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


def exchange(port, request):
    """Sends the request, reads to the end: (status, headers dict, body), reset."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        try:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data, reset = read_all(s)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0]:
        return None, {}, b"", reset
    headers = dict(line.split(": ", 1) for line in lines[1:])
    if headers.get("Transfer-Encoding") == "chunked":
        body = dechunk(body)
    return int(lines[0].split()[1]), headers, body, reset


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

    def fds(self):
        return len(self.host.open_paths())

    def settled_fds(self):
        """The descriptor count once no connection is open, only the listener."""
        wait_until(lambda: sum(p.startswith("socket:") for p in self.host.open_paths()) == 1,
                   "every connection closed")
        return self.fds()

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
             400, BAD),
            ("control byte in a header value", b"GET /files?id=T HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", 400, BAD),
            ("two different Content-Length", b"POST /files HTTP/1.1\r\nContent-Length: 1\r\n"
             b"Content-Length: 2\r\n\r\nab", 400, BAD),
            ("Content-Length with chunked", b"POST /files HTTP/1.1\r\nContent-Length: 5\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, BAD),
            ("negative Content-Length", b"GET /files HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400, BAD),
            ("bad chunk size", b"GET /files?id=T HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
             400, BAD),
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
                if body is not None and not head:
                    self.assertEqual(got_body, body)
                if status >= 400:
                    self.assertEqual(headers.get("Connection"), "close")
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                if body is None:
                    names = zipfile.ZipFile(io.BytesIO(got_body)).namelist()
                    self.assertEqual(sorted(names), sorted(form_name(i) for i in range(200)))
                self.assert_serving()

    def test_visitors_hanging_up_mid_download(self):
        self.assert_serving()
        fds, threads = self.settled_fds(), self.host.status("Threads")
        for i in range(25):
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
        self.assert_serving()
        wait_until(lambda: self.fds() == fds, "descriptors back to where they were")
        wait_until(lambda: self.host.status("Threads") == threads, "threads back to where they were")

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
        self.assert_serving()

        # With no server running and no descriptor to be had, the start fails with the system's text.
        for share_id in ("T", "D", "BIG"):
            self.assertEqual(self.host.cmd(f"remove {share_id}"), "ok")
        wait_until(lambda: not any(p.startswith("socket:") for p in self.host.open_paths()),
                   "the server's sockets closed")
        limits = self.limit_descriptors_to_what_is_open()
        self.assertEqual(self.host.cmd("start"),
                         "error не удалось поднять HTTP-сервер: Too many open files (os error 24)")
        resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE, limits)
        self.assertEqual(self.host.cmd(f"share T {os.path.join(self.tmp, 'docs/ten.bin')}"), "ok")
        self.assert_serving(self.host.start())


if __name__ == "__main__":
    unittest.main()
