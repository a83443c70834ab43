"""ZIP archives from the real file server on loopback, read by real clients.

The server runs in `quillow-file-server-host` (QUILLOW_TOOLS_DIR); every
archive that comes back is checked with unzip, 7zz, bsdtar and zipfile.
"""

import fcntl
import http.client
import os
import resource
import shutil
import signal
import socket
import stat
import tempfile
import threading
import unittest
import urllib.parse

from file_server_host import Host
from waiting import wait_until
from zip_readers import check_archive, extracted_by_each_reader, listed_by_each_reader

# Set when the Windows build runs under Wine (scripts/test-windows).
UNDER_WINE = bool(os.environ.get("QUILLOW_WINE"))


ZIP_TEXT = [("Content-Type", "text/plain; charset=utf-8")]


class ZipHttpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillow-zip-http-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.docs = os.path.join(self.tmp, "Документы")
        self.files = {
            "Документы/отчёт.txt": b"report",
            "Документы/empty.bin": b"",
            "Документы/Папка/данные.bin": os.urandom(200_000),
            "Документы/Папка/Вложенная/deep.txt": b"deep",
        }
        for rel, data in self.files.items():
            self.write(rel, data)
        self.write("Документы/.hidden", b"no")
        self.write("Документы/Thumbs.db", b"no")
        self.host = Host()
        self.addCleanup(self.host.close)
        self.share("D", "Документы")
        self.share("T", "Документы/отчёт.txt")
        self.port = self.host.start()

    def write(self, rel, data):
        path = os.path.join(self.tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def share(self, share_id, rel):
        self.assertEqual(self.host.cmd(f"share {share_id} {os.path.join(self.tmp, rel)}"), "ok")

    def threads_once_a_send_has_waited(self):
        """The host's thread count after one archive has waited for a full socket.

        The run-time may start a helper of its own at its first such wait
        (Asio on Windows waits in select() on a thread of its own), once per
        run-time; a count taken before that would blame it on the writers.
        """
        self.write("warm/big.bin", b"")
        os.truncate(os.path.join(self.tmp, "warm", "big.bin"), 256 << 20)
        self.share("W", "warm")
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /files?id=W&zip HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while len(got) < 300_000:  # a little, then the client pauses
                got += s.recv(65536)
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
            wait_until(lambda: self.host.zips() == (1, 1), "the first writer to wait", timeout=60)
        wait_until(lambda: self.host.zips() == (0, 0), "the first writer to stop", timeout=60)
        self.assertEqual(self.host.cmd("remove W"), "ok")
        return len(os.listdir(f"/proc/{self.host.proc.pid}/task"))

    def assert_no_thread_added(self, threads, msg=None):
        """The host runs as many threads as `threads`. The writer blocks on its
        full channel a moment before the send under it waits for the socket,
        so Asio's select() thread on Windows may start after the count: one
        more thread is allowed there, never one per writer. Collections that
        found the blocking pool busy ran on spare threads, which end once
        they have been idle for a while: the count is waited for."""
        allowed = (0, 1) if UNDER_WINE else (0,)

        def added():
            return len(os.listdir(f"/proc/{self.host.proc.pid}/task")) - threads

        try:
            wait_until(lambda: added() in allowed, "the spare threads to end", timeout=60)
        except AssertionError:
            self.assertIn(added(), allowed, msg)

    def request(self, method, query):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        self.addCleanup(conn.close)
        conn.request(method, "/files?" + query)
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()

    def archive(self, query, expect_name):
        status, headers, body = self.request("GET", query)
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(headers, [
            ("Content-Type", "application/zip"),
            ("X-Content-Type-Options", "nosniff"),
            ("Content-Disposition",
             "attachment; filename*=UTF-8''" + urllib.parse.quote(expect_name, safe="!#$&+-.^_`|~")
             if not expect_name.isascii() else
             f'attachment; filename="{expect_name}"; filename*=UTF-8\'\'{expect_name}'),
            ("Transfer-Encoding", "chunked"),
        ])
        path = os.path.join(self.tmp, "got.zip")
        with open(path, "wb") as f:
            f.write(body)
        return path

    def walk_order(self):
        f = self.files
        return {
            "Документы/": None,
            "Документы/empty.bin": f["Документы/empty.bin"],
            "Документы/отчёт.txt": f["Документы/отчёт.txt"],  # "о" before "п"
            "Документы/Папка/": None,
            "Документы/Папка/Вложенная/": None,
            "Документы/Папка/данные.bin": f["Документы/Папка/данные.bin"],
            "Документы/Папка/Вложенная/deep.txt": f["Документы/Папка/Вложенная/deep.txt"],
        }

    def test_folder_archive_in_walk_order_through_all_readers(self):
        path = self.archive("id=D&zip=1", "Документы.zip")
        check_archive(path, self.walk_order())
        self.assertEqual(self.host.counts()["D"], 1)

    @unittest.skipIf(UNDER_WINE, "Wine shows a Unix symbolic link as the file it leads to, "
                                 "so no link is seen at all")
    def test_a_link_inside_is_archived_as_its_target_and_a_link_out_is_left_out(self):
        self.write("outside.txt", b"outside")
        os.symlink(os.path.join(self.tmp, "outside.txt"), os.path.join(self.docs, "наружу"))
        os.symlink(os.path.join(self.docs, "отчёт.txt"), os.path.join(self.docs, "ссылка"))
        path = self.archive("id=D&zip=1", "Документы.zip")
        expected = list(self.walk_order().items())
        expected.insert(4, ("Документы/ссылка", self.files["Документы/отчёт.txt"]))
        check_archive(path, dict(expected))

    def test_subfolder_archive_and_selections(self):
        path = self.archive("id=D&path=%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0/&zip", "Папка.zip")
        names = check_archive(path)
        self.assertEqual(names[0], "Папка/")
        self.assertIn("Папка/Вложенная/deep.txt", names)

        sel = "sel=" + urllib.parse.quote("отчёт.txt") + "&sel=" + urllib.parse.quote("Папка/Вложенная")
        path = self.archive("id=D&" + sel + "&sel=" + urllib.parse.quote("отчёт.txt"), "Документы.zip")
        check_archive(path, {"отчёт.txt": b"report", "Вложенная/": None, "Вложенная/deep.txt": b"deep"})
        self.assertEqual(self.host.counts()["D"], 2)  # one per archive

        status, headers, body = self.request("GET", "id=D&sel=nope")
        self.assertEqual((status, headers[:1], body.decode()), (400, ZIP_TEXT, "некорректный выбор: nope"))

    def test_selection_on_the_page_of_all_shares(self):
        self.assertEqual(self.host.cmd("browse B on"), "ok")
        path = self.archive("id=B&sel=T&sel=D&sel=T", "выбрано.zip")
        names = check_archive(path)
        self.assertEqual(names[:2], ["отчёт.txt", "Документы/"])
        self.assertEqual(self.host.counts(), {"D": 1, "T": 1})
        status, _, body = self.request("GET", "id=B&sel=T&sel=X")
        self.assertEqual((status, body.decode()), (400, "неизвестный элемент в выборе: X"))
        self.assertEqual(self.host.counts(), {"D": 1, "T": 1})

    def test_a_file_that_cannot_be_opened_refuses_the_archive(self):
        path = os.path.join(self.docs, "Папка", "занят")
        self.write("Документы/Папка/занят", b"busy")
        if UNDER_WINE:
            # Held open without read sharing, by the host itself.
            self.assertEqual(self.host.cmd(f"hold {path}"), "ok")
        else:
            # With a write lease held, every other open that must not wait fails,
            # as for a file that another program holds without read sharing.
            signal.signal(signal.SIGIO, signal.SIG_IGN)  # each refused open asks us to let go
            fd = os.open(path, os.O_RDWR)
            self.addCleanup(os.close, fd)
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        status, headers, body = self.request("GET", "id=D&zip")
        self.assertEqual(status, 413)
        self.assertEqual(headers[0], ZIP_TEXT[0])
        self.assertEqual(body.decode(), "файл «занят» недоступен для чтения — закройте его и попробуйте снова")
        self.assertEqual(self.host.counts()["D"], 0)

    @unittest.skipIf(UNDER_WINE, "named pipes, devices and Unix sockets are Linux objects "
                                 "that Windows programs do not see as such")
    def test_devices_pipes_and_sockets_in_a_folder_are_left_out(self):
        # A device read without end once made an endless, damaged archive.
        special = os.path.join(self.docs, "Папка")
        os.mkfifo(os.path.join(special, "pipe"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(special, "socket"))
        try:
            os.mknod(os.path.join(special, "zero"), 0o644 | stat.S_IFCHR, os.makedev(1, 5))
        except PermissionError:
            pass  # the pipe and the socket still count
        path = self.archive("id=D&path=" + urllib.parse.quote("Папка") + "&zip", "Папка.zip")
        f = self.files
        check_archive(path, {
            "Папка/": None,
            "Папка/Вложенная/": None,
            "Папка/данные.bin": f["Документы/Папка/данные.bin"],
            "Папка/Вложенная/deep.txt": f["Документы/Папка/Вложенная/deep.txt"],
        })
        status, _, body = self.request("GET", "id=D&path=" + urllib.parse.quote("Папка") + "&sel=pipe")
        self.assertEqual((status, body.decode()), (400, "недоступно: pipe"))

    def test_every_reader_lists_and_extracts_the_names_and_ordinary_modes(self):
        files = {
            "Мои файлы 😀/Отчёт за квартал №1.pdf": b"pdf",
            "Мои файлы 😀/кот 🐈.txt": b"cat",
            "Мои файлы 😀/Папка с пробелом/ещё одна 📁/файл.txt": b"deep",
        }
        for rel, data in files.items():
            self.write(rel, data)
        os.chmod(os.path.join(self.tmp, "Мои файлы 😀", "кот 🐈.txt"), 0o600)
        self.share("U", "Мои файлы 😀")
        path = self.archive("id=U&zip", "Мои файлы 😀.zip")
        members = {
            "Мои файлы 😀/": None,
            "Мои файлы 😀/кот 🐈.txt": b"cat",
            "Мои файлы 😀/Отчёт за квартал №1.pdf": b"pdf",
            "Мои файлы 😀/Папка с пробелом/": None,
            "Мои файлы 😀/Папка с пробелом/ещё одна 📁/": None,
            "Мои файлы 😀/Папка с пробелом/ещё одна 📁/файл.txt": b"deep",
        }
        check_archive(path, members)
        for reader, names in listed_by_each_reader(path).items():
            self.assertEqual(sorted(names), sorted(members), reader)
        # Ordinary modes whatever the disk says: the file of mode 0600 too.
        want = {name: 0o755 if data is None else 0o644 for name, data in members.items()}
        for reader, got in extracted_by_each_reader(path, os.path.join(self.tmp, "out")).items():
            self.assertEqual(got, want, reader)

    @unittest.skipIf(UNDER_WINE, "Wine makes no symbolic links")
    def test_shares_moved_away_and_replaced_by_a_link_out_are_unavailable(self):
        self.write("outside/отчёт.txt", b"outside")
        os.rename(self.docs, os.path.join(self.tmp, "moved"))
        os.symlink(os.path.join(self.tmp, "outside"), self.docs)
        self.assertEqual(self.host.cmd("browse B on"), "ok")
        for sel, name in (("D", "Документы"), ("T", "отчёт.txt")):
            with self.subTest(sel):
                status, headers, body = self.request("GET", "id=B&sel=" + sel)
                self.assertEqual((status, headers[:1], body.decode()),
                                 (400, ZIP_TEXT, "недоступно: " + name))
        self.assertEqual(self.host.counts(), {"D": 0, "T": 0})

    def test_head_counts_and_stops_the_writer(self):
        self.write("Документы/big.bin", b"")
        os.truncate(os.path.join(self.docs, "big.bin"), 256 << 20)
        status, headers, body = self.request("HEAD", "id=D&zip")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers[0], ("Content-Type", "application/zip"))
        self.assertEqual(self.host.counts()["D"], 1)
        wait_until(lambda: self.host.zips() == (0, 0), "the writer to stop", timeout=60)

    def test_a_stalled_client_holds_bounded_memory_and_its_leaving_stops_the_writer(self):
        big = os.path.join(self.docs, "big.bin")
        self.write("Документы/big.bin", b"")
        os.truncate(big, 1 << 30)
        threads = self.threads_once_a_send_has_waited()
        rss_before = self.host.status("VmRSS")

        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.connect(("127.0.0.1", self.port))
        s.sendall(b"GET /files?id=D&zip HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while len(got) < 300_000:  # a little, then the client pauses
            got += s.recv(65536)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
        wait_until(lambda: self.host.zips() == (1, 1), "the writer to block on the full channel", timeout=60)
        self.assertIn(big, self.host.open_paths())
        grown_kib = self.host.status("VmRSS") - rss_before
        self.assertLess(grown_kib, 48 * 1024, "memory must not follow the 1 GiB file")

        s.close()  # the visitor leaves
        wait_until(lambda: self.host.zips() == (0, 0), "the writer to stop", timeout=60)
        wait_until(lambda: big not in self.host.open_paths(), "the file to be closed", timeout=60)
        self.assert_no_thread_added(threads)
        self.assertEqual(self.host.counts()["D"], 1)

    def test_a_thousand_visitors_who_stopped_reading_hold_no_thread_and_leave_the_others_served(self):
        stalled = 1000
        pid = self.host.proc.pid
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = 3 * stalled + 256  # the host: a socket and a file each; the test: a socket each
        if hard < need:
            self.skipTest(f"descriptor limit {hard} is below {need}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (need, hard))
        self.write("Большой/big.bin", b"")
        os.truncate(os.path.join(self.tmp, "Большой", "big.bin"), 1 << 30)
        self.share("B", "Большой")
        threads = self.threads_once_a_send_has_waited()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        rss = self.host.status("VmRSS")

        sockets = []
        for _ in range(stalled):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /files?id=B&zip HTTP/1.1\r\nHost: x\r\n\r\n")
            sockets.append(s)
        for s in sockets:
            self.assertTrue(s.recv(17).startswith(b"HTTP/1.1 200 OK\r\n"))
        wait_until(lambda: self.host.zips() == (stalled, stalled),
                   "every writer to wait on its full channel", timeout=300)

        # The stalled archives never end: a download queued behind them would
        # run into the client's time-out instead.
        status, _, body = self.request("GET", "id=T")
        self.assertEqual((status, body), (200, b"report"))
        path = self.archive("id=D&path=" + urllib.parse.quote("Папка/") + "&zip", "Папка.zip")
        self.assertIn("Папка/данные.bin", check_archive(path))

        self.assert_no_thread_added(threads, "a waiting writer holds a thread")
        self.assertLessEqual(len(os.listdir(f"/proc/{pid}/fd")), fds + 2 * stalled + 16)
        # 16 chunks and the buffer each, and the chunk on the wire; each below
        # 128 KiB. ThreadSanitizer's shadow memory is several times the program's own.
        if not self.host.maps_library("libtsan"):
            per_archive_kib = (self.host.status("VmRSS") - rss) / stalled
            self.assertLess(per_archive_kib, (16 + 2) * 128)

        for s in sockets:
            s.close()
        wait_until(lambda: self.host.zips() == (0, 0), "the writers to stop", timeout=120)
        self.assert_no_thread_added(threads)

    def test_two_archives_at_once(self):
        self.write("Второй/a.bin", os.urandom(3_000_000))
        self.write("Второй/b.bin", os.urandom(3_000_000))
        self.share("S", "Второй")
        results = {}

        def fetch(key, query):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                conn.request("GET", "/files?" + query)
                resp = conn.getresponse()
                first = resp.read(100_000)  # both are under way before either ends
                barrier.wait(timeout=60)
                results[key] = (resp.status, first + resp.read())
            finally:
                conn.close()

        barrier = threading.Barrier(2)
        workers = [threading.Thread(target=fetch, args=("D", "id=D&zip")),
                   threading.Thread(target=fetch, args=("S", "id=S&zip"))]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
        for key, (status, body) in results.items():
            self.assertEqual(status, 200)
            path = os.path.join(self.tmp, key + ".zip")
            with open(path, "wb") as f:
                f.write(body)
            check_archive(path)
        self.assertEqual(sorted(results), ["D", "S"])
        self.assertEqual(self.host.counts(), {"D": 1, "T": 0, "S": 1})


if __name__ == "__main__":
    unittest.main()
