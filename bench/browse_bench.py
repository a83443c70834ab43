#!/usr/bin/env python3
"""Browse-page and share-listing timings (a benchmark, not a test).

  bench/browse_bench.py [--tools DIR] [--rounds N] [--baseline HOST]

DIR holds quillow-file-server-host, quillow-driver and the frpc double of a
release build (bench/run builds them). Prints, in one run:
  - the browse page of a folder of 2000 files, and of a tree of 100,000 files
    (its size walks bounded by the entry budget), each against nginx autoindex
    (one worker) of the same folder: the mean time per page as a client sees
    it, and the server's CPU time per page (utime + stime from /proc), each
    with its ratio to nginx. The servers take turns request by request, so
    that a machine whose load changes meanwhile weighs on all of them alike;
  - with --baseline, the same for HOST, another build's file-server host
    (say, of the main branch before a change), in the same turns;
  - list_shares with ten shared folders of 10,000 entries each.
All servers listen on 127.0.0.1 only; every loop is bounded.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "tools"))


def make_files(folder, count, size=0):
    os.makedirs(folder, exist_ok=True)
    data = b"x" * size
    for i in range(count):
        with open(os.path.join(folder, f"file-{i:06d}.dat"), "wb") as f:
            f.write(data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """utime + stime of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PageClient:
    """GETs on one kept-alive connection, read to the end of the answer and no
    further, so that the client's own work stays small beside the server's."""

    def __init__(self, port, target):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(60)
        self.request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.buf = bytearray(4 << 20)

    def get(self):
        """Seconds for one page; the body's length."""
        view = memoryview(self.buf)
        start = time.perf_counter()
        self.sock.sendall(self.request)
        got = 0
        head_end = -1
        length = None
        while True:
            n = self.sock.recv_into(view[got:])
            if n == 0:
                raise SystemExit("the server closed the connection")
            got += n
            if head_end < 0:
                head_end = self.buf.find(b"\r\n\r\n", 0, got)
                if head_end < 0:
                    continue
                head = bytes(self.buf[:head_end]).decode("latin-1").lower()
                if not head.startswith("http/1.1 200"):
                    raise SystemExit(f"answered {head.splitlines()[0]}")
                for line in head.split("\r\n"):
                    if line.startswith("content-length:"):
                        length = int(line.split(":")[1])
            if length is not None:
                if got >= head_end + 4 + length:
                    break
            elif self.buf.endswith(b"0\r\n\r\n", 0, got):  # chunked: the last chunk
                break
        elapsed = time.perf_counter() - start
        return elapsed, got - head_end - 4

    def close(self):
        self.sock.close()


def time_pages(servers, rounds):
    """servers: (label, pid, port, target). Mean ms per page and CPU ms per page
    of each, and its page size, the servers taking turns request by request."""
    clients = [PageClient(port, target) for _, _, port, target in servers]
    for c in clients:  # warm-up
        for _ in range(3):
            c.get()
    times = [[] for _ in servers]
    sizes = [0] * len(servers)
    cpu_before = [cpu_seconds(pid) for _, pid, _, _ in servers]
    for _ in range(rounds):
        for i, c in enumerate(clients):
            elapsed, sizes[i] = c.get()
            times[i].append(elapsed * 1000)
    cpu_after = [cpu_seconds(pid) for _, pid, _, _ in servers]
    for c in clients:
        c.close()
    return [(statistics.mean(t), statistics.median(t), (a - b) * 1000 / rounds, size)
            for t, b, a, size in zip(times, cpu_before, cpu_after, sizes)]


class FileServerHost:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


class Nginx:
    def __init__(self, root, work):
        self.port = free_port()
        os.makedirs(os.path.join(work, "logs"), exist_ok=True)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off; master_process off; worker_processes 1; user root; error_log {work}/logs/error.log;
pid {work}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/t; proxy_temp_path {work}/t; fastcgi_temp_path {work}/t;
  uwsgi_temp_path {work}/t; scgi_temp_path {work}/t;
  server {{ listen 127.0.0.1:{self.port}; location / {{ root {root}; autoindex on; }} }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", work, "-c", conf])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("nginx did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", default=os.path.join(HERE, "..", "build", "bench", "app", "tests", "tools"))
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--baseline", help="another build's quillow-file-server-host, timed beside")
    opts = parser.parse_args()
    tools = os.path.abspath(opts.tools)
    if not shutil.which("nginx"):
        raise SystemExit("nginx is needed (apt-get install nginx-light)")

    work = tempfile.mkdtemp(prefix="quillow-bench-")
    try:
        root = os.path.join(work, "www")
        flat = os.path.join(root, "flat")
        tree = os.path.join(root, "tree")
        make_files(flat, 2000, 100)
        for i in range(100):
            make_files(os.path.join(tree, f"dir-{i:03d}"), 1000, 10)

        hosts = [("quillow", FileServerHost(os.path.join(tools, "quillow-file-server-host")))]
        if opts.baseline:
            hosts.append(("before", FileServerHost(os.path.abspath(opts.baseline))))
        nginx = Nginx(root, os.path.join(work, "nginx"))
        try:
            ports = []
            for _, host in hosts:
                assert host.ask(f"share flat00000000000000000 {flat}") == "ok"
                assert host.ask(f"share tree00000000000000000 {tree}") == "ok"
                ports.append(int(host.ask("start").split()[1]))
            print(f"{opts.rounds} pages each, taking turns; ms per page as the client sees it "
                  "(mean, median), the server's CPU ms per page, ratios to nginx")
            print(f"{'page':<24}{'server':<9}{'mean ms':>9}{'median':>9}{'cpu ms':>9}"
                  f"{'time/ng':>9}{'cpu/ng':>9}{'bytes':>9}")
            for label, share_id, path in (("2000 files", "flat00000000000000000", "/flat/"),
                                          ("tree of 100,000 files", "tree00000000000000000",
                                           "/tree/")):
                servers = [(name, host.proc.pid, port, f"/files?id={share_id}")
                           for (name, host), port in zip(hosts, ports)]
                servers.append(("nginx", nginx.proc.pid, nginx.port, path))
                results = time_pages(servers, opts.rounds)
                ng_mean, _, ng_cpu, _ = results[-1]
                for (name, _, _, _), (mean, median, cpu, size) in zip(servers, results):
                    print(f"{label:<24}{name:<9}{mean:>9.2f}{median:>9.2f}{cpu:>9.2f}"
                          f"{mean / ng_mean:>9.2f}{cpu / ng_cpu:>9.2f}{size:>9}")
        finally:
            nginx.close()
            for _, host in hosts:
                host.close()

        from driver_client import Driver

        os.environ["QUILLOW_TOOLS_DIR"] = tools
        folders = []
        for i in range(10):
            folder = os.path.join(work, "shared", f"share-{i}")
            make_files(folder, 10000, 1)
            folders.append(folder)
        with Driver(timeout=120) as d:
            d.ok("start_share", {"paths": folders, "subdomain": "bench", "domain": "example.test",
                                 "authtoken": "t"})
            times = []
            for _ in range(opts.rounds):
                start = time.perf_counter()
                listing = d.ok("list_shares")
                times.append((time.perf_counter() - start) * 1000)
            sizes = sorted(listing["sizes"].values())
            print(f"list_shares, 10 folders x 10,000 entries: {statistics.median(times):.2f} ms "
                  f"(median of {opts.rounds}); sizes {sizes}")
            d.exit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
