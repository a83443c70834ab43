"""The real file server on loopback, driven by a real HTTP client.

The server runs in `quillow-file-server-host` (QUILLOW_TOOLS_DIR), whose share
registry the tests fill over stdin. Exact header order and body bytes are read
off the raw socket; everything else goes through http.client.
"""

import http.client
import os
import shutil
import socket
import tempfile
import time
import unittest

from file_server_host import Host

CSP = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'self'"
PAGE_HEAD = ('<!doctype html><html lang="ru"><head><meta charset="utf-8"><meta name="viewport" '
             'content="width=device-width, initial-scale=1"><title>')
PAGE_STYLE = (
    "<style>body{background:#0f1113;color:#e8e8e8;font:14px/1.5 system-ui,sans-serif;margin:0;"
    "padding:24px}h1{font-size:18px;margin:0 0 4px;overflow-wrap:anywhere}a{color:#5fd3c4;"
    "text-decoration:none}a:hover{text-decoration:underline}.hint{color:#8b949e;font-size:12px;"
    "margin:6px 0 0}ul{list-style:none;margin:16px 0 0;padding:0}li{display:flex;gap:10px;"
    "align-items:baseline;padding:8px 0;border-top:1px solid #23272b}li input{flex:none;"
    "width:15px;height:15px;accent-color:#5fd3c4;cursor:pointer}.n{flex:1;min-width:0;"
    "overflow-wrap:anywhere}.s{color:#8b949e;font-size:12px;white-space:nowrap}.back{display:"
    "inline-block;margin-bottom:8px;color:#8b949e}.empty,.note{color:#8b949e;margin-top:16px}"
    "form{margin:0}.dl-all{display:none;margin-top:18px;padding:10px 18px;border:0;"
    "border-radius:8px;background:#5fd3c4;color:#08211f;font:inherit;font-weight:600;cursor:"
    "pointer}form:has(input:checked) .dl-all{display:inline-block}@supports not "
    "selector(:has(*)){.dl-all{display:inline-block}}</style>")

PAGES = {
    "IncompleteLink": ("Ссылка неполная",
                       "В адресе нет идентификатора раздачи — похоже, ссылка скопировалась не целиком.",
                       "Попросите отправителя прислать её ещё раз."),
    "LinkInactive": ("Ссылка больше не активна",
                     "Раздачу остановили, элемент убрали из списка или клиент quillow перезапустили: "
                     "ссылки живут только пока идёт раздача.",
                     "Попросите отправителя прислать новую ссылку."),
    "BrowserDisabled": ("Обозреватель файлов выключен",
                        "Владелец выключил общий список файлов, поэтому эта ссылка перестала работать. "
                        "Ссылки на отдельные файлы и папки продолжают работать.",
                        "Попросите отправителя включить обозреватель или прислать ссылку на конкретный файл."),
    "Unavailable": ("Файл недоступен",
                    "Файл или папка больше не доступны: их убрали с диска, переименовали или "
                    "остановили раздачу.",
                    "Попросите отправителя прислать новую ссылку."),
    "NotFound": ("Ничего не найдено", "По этому адресу ничего не раздаётся.",
                 "Проверьте ссылку — возможно, она скопирована не полностью."),
}


def page_body(kind):
    title, text, action = PAGES[kind]
    return (PAGE_HEAD + title + "</title>" + PAGE_STYLE +
            "<style>.act{color:#e8e8e8}footer{margin-top:20px;padding-top:12px;border-top:1px "
            "solid #23272b;color:#8b949e;font-size:12px}</style></head><body><h1>" + title +
            "</h1><p>" + text + '</p><p class="act">' + action +
            "</p><footer>quillow: файлы раздаются с компьютера отправителя, пока запущен "
            "клиент.</footer></body></html>").encode()


def read_response(sock_file):
    """One response off a socket file: (status, [(name, value)], body)."""
    status_line = sock_file.readline()
    if not status_line:
        return None
    status = int(status_line.split()[1])
    headers = []
    while True:
        line = sock_file.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").rstrip("\r\n").partition(": ")
        headers.append((name, value))
    length = next((int(v) for k, v in headers if k.lower() == "content-length"), None)
    body = sock_file.read(length) if length else b""
    return status, headers, body


def raw(port, request, head=False):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        f = s.makefile("rb")
        status_line = f.readline()
        status = int(status_line.split()[1])
        headers = []
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode("latin-1").rstrip("\r\n").partition(": ")
            headers.append((name, value))
        length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
        body = b"" if head else f.read(length)
        return status, headers, body


def get(port, target, extra=b""):
    # Kept alive, so that no Connection header joins the answer; raw() reads by length.
    return raw(port, b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")


def page_headers(body):
    return [("Content-Type", "text/html; charset=utf-8"), ("Content-Length", str(len(body))),
            ("X-Content-Type-Options", "nosniff"), ("Cache-Control", "no-store"),
            ("Content-Security-Policy", CSP)]


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-http-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dir = os.path.join(self.tmp, "docs")
        os.makedirs(os.path.join(self.dir, "sub"))
        os.makedirs(os.path.join(self.dir, ".git"))
        self.write("docs/ten.bin", b"0123456789")
        self.write("docs/empty.bin", b"")
        self.write("docs/sub/inner.txt", b"inner")
        self.write("docs/.git/config", b"secret")
        self.write("docs/отчёт 2024.pdf", b"pdf")
        self.write("outside.txt", b"outside")
        os.symlink(os.path.join(self.dir, "ten.bin"), os.path.join(self.dir, "alias"))
        os.symlink(os.path.join(self.tmp, "outside.txt"), os.path.join(self.dir, "out"))
        self.host = Host()
        self.addCleanup(self.host.close)
        self.share("D", "docs")
        self.share("T", "docs/ten.bin")
        self.share("E", "docs/empty.bin")
        self.share("R", "docs/отчёт 2024.pdf")
        self.port = self.host.start()

    def write(self, rel, data):
        with open(os.path.join(self.tmp, rel), "wb") as f:
            f.write(data)

    def share(self, share_id, rel):
        self.assertEqual(self.host.cmd(f"share {share_id} {os.path.join(self.tmp, rel)}"), "ok")

    def test_error_pages(self):
        cases = [
            ("/files", "IncompleteLink"),
            ("/files?id=", "IncompleteLink"),
            ("/files?id", "IncompleteLink"),
            ("/files?id=nope", "LinkInactive"),
            ("/files?id=nope&path=x&zip", "LinkInactive"),
            ("/files?id=D&path=..", "Unavailable"),
            ("/files?id=D&path=sub/../ten.bin", "Unavailable"),
            ("/files?id=D&path=.git/config", "Unavailable"),
            ("/files?id=D&path=missing", "Unavailable"),
            ("/files?id=D&path=out", "Unavailable"),
            ("/files?id=T&path=x", "Unavailable"),
            ("/files?id=D&path=ten.bin:stream", "Unavailable"),
            ("/", "NotFound"),
            ("/files/", "NotFound"),
            ("/files/a", "NotFound"),
            ("/FILES?id=T", "NotFound"),
            ("/favicon.ico", "NotFound"),
        ]
        for target, kind in cases:
            with self.subTest(target=target):
                status, headers, body = get(self.port, target)
                self.assertEqual(status, 404)
                self.assertEqual(body, page_body(kind))
                self.assertEqual(headers, page_headers(body))
        self.assertEqual(self.host.counts()["T"], 0)

    def test_browser_disabled_only_while_the_id_is_still_there(self):
        self.assertEqual(self.host.cmd("browse B off"), "ok")
        status, headers, body = get(self.port, "/files?id=B")
        self.assertEqual((status, body), (404, page_body("BrowserDisabled")))
        self.assertEqual(headers, page_headers(body))
        self.assertEqual(self.host.cmd("browse - off"), "ok")
        self.assertEqual(get(self.port, "/files?id=B")[2], page_body("LinkInactive"))

    def test_plain_text_refusals(self):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        many = "&".join(f"sel={i}" for i in range(201))
        cases = [
            ("/files?id=a&id=b", "Failed to deserialize query string: duplicate field `id`"),
            ("/files?id=T&zip&zip=1", "Failed to deserialize query string: duplicate field `zip`"),
            ("/files?id=nope&sel=%FF", "некорректная кодировка в выбранных элементах"),
            ("/files?id=nope&" + many, "слишком много выбранных элементов (больше 200)"),
            ("/files?id=T&sel=a", "выбирать элементы можно только внутри папки"),
            ("/files?id=D&sel=..", "некорректный выбор: .."),
            ("/files?id=D&sel=ten.bin&sel=nothing", "некорректный выбор: nothing"),
        ]
        for target, message in cases:
            with self.subTest(target=target):
                status, headers, body = get(self.port, target)
                self.assertEqual(status, 400)
                message = message.encode()
                self.assertEqual(body, message)
                self.assertEqual(headers, text + [("Content-Length", str(len(message)))])

    def test_whole_download_headers_in_order(self):
        status, headers, body = get(self.port, "/files?id=T")
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertEqual(headers, [
            ("Content-Type", "application/octet-stream"), ("X-Content-Type-Options", "nosniff"),
            ("Accept-Ranges", "bytes"),
            ("Content-Disposition", "attachment; filename=\"ten.bin\"; filename*=UTF-8''ten.bin"),
            ("Content-Length", "10")])
        status, headers, body = get(self.port, "/files?id=R")
        self.assertEqual(dict(headers)["Content-Disposition"],
                         "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%202024.pdf")
        self.assertEqual(body, b"pdf")
        # zip on a file is ignored, whatever its value.
        for target in ("/files?id=T&zip", "/files?id=T&zip=0", "/files?id=T&zip=1&path=/"):
            self.assertEqual(get(self.port, target)[::2], (200, b"0123456789"), target)
        self.assertEqual(self.host.counts(), {"D": 0, "T": 4, "E": 0, "R": 1})

    def test_ranges_on_ten_bytes(self):
        cases = [
            ("bytes=0-", 206, "bytes 0-9/10", b"0123456789"),
            ("bytes=-3", 206, "bytes 7-9/10", b"789"),
            ("bytes=-20", 206, "bytes 0-9/10", b"0123456789"),
            ("bytes=2-100", 206, "bytes 2-9/10", b"23456789"),
            ("bytes= 1 - 2", 206, "bytes 1-2/10", b"12"),
            ("bytes=+1-2", 206, "bytes 1-2/10", b"12"),
            ("bytes=5-2", 200, None, b"0123456789"),
            ("bytes=0-1,3-4", 200, None, b"0123456789"),
            ("Bytes=0-1", 200, None, b"0123456789"),
            ("bytes=a-b", 200, None, b"0123456789"),
            ("bytes=1-+", 200, None, b"0123456789"),
            ("bytes=10-", 416, "bytes */10", b""),
            ("bytes=-0", 416, "bytes */10", b""),
        ]
        counted = 0
        for value, status, content_range, data in cases:
            with self.subTest(range=value):
                got_status, headers, body = get(self.port, "/files?id=T",
                                                b"Range: " + value.encode() + b"\r\n")
                self.assertEqual(got_status, status)
                self.assertEqual(body, data)
                if status == 416:
                    self.assertEqual(headers, [("Content-Range", content_range),
                                               ("Accept-Ranges", "bytes"), ("Content-Length", "0")])
                    continue
                counted += 1
                names = [k for k, _ in headers]
                if status == 206:
                    self.assertEqual(names, ["Content-Type", "X-Content-Type-Options", "Accept-Ranges",
                                             "Content-Disposition", "Content-Range", "Content-Length"])
                    self.assertEqual(dict(headers)["Content-Range"], content_range)
                else:
                    self.assertNotIn("Content-Range", names)
                self.assertEqual(dict(headers)["Content-Length"], str(len(data)))
        self.assertEqual(self.host.counts()["T"], counted)

    def test_files_around_the_small_body_size(self):
        # Up to 32 KiB the bytes are read with the open; up to 64 KiB they are
        # copied out of memory with the header; above, they go straight from the file.
        for size in (32767, 32768, 32769, 65535, 65536, 65537, 200000):
            data = os.urandom(size)
            self.write(f"docs/s{size}.bin", data)
            self.share(f"S{size}", f"docs/s{size}.bin")
            for extra, want in ((b"", data), (b"Range: bytes=1000-\r\n", data[1000:]),
                                (b"Range: bytes=-5\r\n", data[-5:]),
                                (b"Range: bytes=1-65536\r\n", data[1:65537])):
                with self.subTest(size=size, range=extra):
                    status, headers, body = get(self.port, f"/files?id=S{size}", extra)
                    self.assertEqual(status, 206 if extra else 200)
                    self.assertEqual(dict(headers)["Content-Length"], str(len(want)))
                    self.assertEqual(body, want)

    def test_ranges_a_full_socket_does_not_take_at_once(self):
        # Pipelined and not read until all are asked: the socket soon takes only
        # part of a response, whose rest must still follow its first bytes.
        data = os.urandom(1 << 20)
        self.write("docs/m.bin", data)
        self.share("M", "docs/m.bin")
        asks = [(i * 7919 % ((1 << 20) - 65536), 65536 - i % 3) for i in range(200)]
        with socket.socket() as s:
            # A small window, fixed before the connection opens, keeps the bytes on our side.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"".join(b"GET /files?id=M HTTP/1.1\r\nHost: x\r\nRange: bytes=%d-%d\r\n\r\n"
                               % (start, start + n - 1) for start, n in asks))
            # Time for the server to fill its side; any wait only makes it fuller.
            time.sleep(0.5)
            f = s.makefile("rb")
            for start, n in asks:
                status, headers, body = read_response(f)
                self.assertEqual((status, dict(headers)["Content-Length"]), (206, str(n)))
                self.assertTrue(body == data[start:start + n], start)
        self.assertEqual(self.host.counts()["M"], len(asks))

    def test_range_header_with_other_bytes_is_ignored(self):
        status, _, body = get(self.port, "/files?id=T", b"Range: bytes=1-2\x80\r\n")
        self.assertEqual((status, body), (200, b"0123456789"))
        status, _, body = get(self.port, "/files?id=T", b"Range: bytes=1-2\r\nRange: bytes=3-4\r\n")
        self.assertEqual((status, body), (206, b"12"))

    def test_empty_file(self):
        status, headers, body = get(self.port, "/files?id=E")
        self.assertEqual((status, body, dict(headers)["Content-Length"]), (200, b"", "0"))
        for value in ("bytes=0-", "bytes=-1", "bytes=0-0"):
            status, headers, _ = get(self.port, "/files?id=E", b"Range: " + value.encode() + b"\r\n")
            self.assertEqual((status, dict(headers)["Content-Range"]), (416, "bytes */0"), value)
        self.assertEqual(self.host.counts()["E"], 1)

    def test_link_inside_is_downloaded_under_its_targets_name(self):
        status, headers, body = get(self.port, "/files?id=D&path=alias")
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertIn('filename="ten.bin"', dict(headers)["Content-Disposition"])
        self.assertEqual(get(self.port, "/files?id=D&path=%2Fsub%2F%2Finner.txt")[2], b"inner")
        self.assertEqual(self.host.counts()["D"], 2)

    def test_head_counts_and_sends_no_body(self):
        status, headers, body = raw(self.port, b"HEAD /files?id=T HTTP/1.1\r\nHost: x\r\n\r\n", head=True)
        self.assertEqual((status, dict(headers)["Content-Length"]), (200, "10"))
        self.assertEqual(self.host.counts()["T"], 1)
        # The connection carries nothing after the headers.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 404 "))
        self.assertIn(b"Content-Length: " + str(len(page_body("NotFound"))).encode(), head)
        self.assertEqual(rest, b"")

    def test_head_of_a_text_answer_gets_its_length(self):
        message = "Failed to deserialize query string: duplicate field `id`".encode()
        status, headers, body = raw(self.port, b"HEAD /files?id=a&id=b HTTP/1.1\r\nHost: x\r\n\r\n",
                                    head=True)
        self.assertEqual((status, headers), (400, [("Content-Type", "text/plain; charset=utf-8"),
                                                   ("Content-Length", str(len(message)))]))

    def test_other_methods_get_405(self):
        for method in (b"POST", b"PUT", b"DELETE", b"OPTIONS", b"BREW"):
            status, headers, body = raw(self.port, method + b" /files?id=T HTTP/1.1\r\nHost: x\r\n"
                                        b"Content-Length: 5\r\n\r\nhello")
            self.assertEqual((status, headers, body), (405, [("Allow", "GET,HEAD"), ("Content-Length", "0")], b""))
        status, _, body = raw(self.port, b"POST /other HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, body), (404, page_body("NotFound")))
        self.assertEqual(self.host.counts()["T"], 0)

    def test_keep_alive_and_pipelining(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for _ in range(3):
            conn.request("GET", "/files?id=T", headers={"Range": "bytes=0-1"})
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()), (206, b"01"))
        conn.request("GET", "/nothing")
        self.assertEqual(conn.getresponse().read(), page_body("NotFound"))
        conn.close()

        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /files?id=T HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"POST /files HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                      b"GET /files?id=T HTTP/1.1\r\nHost: x\r\nRange: bytes=-2\r\n\r\n"
                      b"GET /files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            f = s.makefile("rb")
            got = [read_response(f)[::2] for _ in range(4)]
            self.assertEqual(got, [(200, b"0123456789"), (405, b""), (206, b"89"),
                                   (404, page_body("IncompleteLink"))])
            self.assertEqual(f.read(), b"")
        self.assertEqual(self.host.counts()["T"], 5)

    def test_only_loopback_127_0_0_1(self):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", self.port), timeout=5).close()

    def test_start_twice_reuses_the_port(self):
        self.assertEqual(self.host.start(), self.port)

    def test_garbage_and_broken_clients_touch_only_their_connection(self):
        big = os.path.join(self.tmp, "big.bin")
        with open(big, "wb") as f:
            f.truncate(64 << 20)
        self.share("BIG", "big.bin")
        slow = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        slow.sendall(b"GET /files?id=BIG HTTP/1.1\r\nHost: x\r\n\r\n")  # and never read
        garbage = [b"\x00\x01\x02 nonsense\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                   b"GET /files HTTP/1.1\r\nContent-Length: -4\r\n\r\n", b"\r\n" * 10 + b"x" * 100000,
                   b"GET /files?id=T HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"]
        for junk in garbage:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                try:
                    s.sendall(junk)
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
                except ConnectionResetError:
                    pass
        # A client that goes away in the middle of a body.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /files?id=BIG HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1000)
        self.assertEqual(get(self.port, "/files?id=T")[::2], (200, b"0123456789"))
        slow.close()
        self.assertEqual(get(self.port, "/files?id=T")[::2], (200, b"0123456789"))

    def test_graceful_stop_finishes_the_response_in_flight(self):
        size = 48 << 20
        big = os.path.join(self.tmp, "big.bin")
        with open(big, "wb") as f:
            f.truncate(size)
        self.share("BIG", "big.bin")
        idle = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        busy = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        busy.sendall(b"GET /files?id=BIG HTTP/1.1\r\nHost: x\r\n\r\n")
        f = busy.makefile("rb")
        self.assertEqual(f.readline().split()[1], b"200")
        for share_id in ("D", "T", "E", "R", "BIG"):
            self.assertEqual(self.host.cmd(f"remove {share_id}"), "ok")
        # The listener closes at once; the idle connection is closed.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        self.assertEqual(idle.recv(10), b"")
        idle.close()
        while f.readline() not in (b"\r\n", b""):
            pass
        received = 0
        while chunk := f.read(1 << 20):
            received += len(chunk)
        self.assertEqual(received, size)
        busy.close()
        # A new start binds a new listener.
        self.share("T", "docs/ten.bin")
        port = self.host.start()
        self.assertEqual(get(port, "/files?id=T")[::2], (200, b"0123456789"))

    def test_cancel_ends_serving_at_once(self):
        big = os.path.join(self.tmp, "big.bin")
        with open(big, "wb") as f:
            f.truncate(256 << 20)
        self.share("BIG", "big.bin")
        busy = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        busy.sendall(b"GET /files?id=BIG HTTP/1.1\r\nHost: x\r\n\r\n")
        f = busy.makefile("rb")
        self.assertEqual(f.readline().split()[1], b"200")
        self.assertEqual(self.host.cmd("cancel"), "ok")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        received = 0
        while chunk := f.read(1 << 20):
            received += len(chunk)
        self.assertLess(received, 256 << 20)
        busy.close()

    def test_exiting_refuses_a_new_start(self):
        for share_id in ("D", "T", "E", "R"):
            self.host.cmd(f"remove {share_id}")
        self.assertEqual(self.host.cmd("exiting"), "ok")
        self.assertEqual(self.host.cmd("start"), "error приложение закрывается")


if __name__ == "__main__":
    unittest.main()
