#!/usr/bin/env python3
"""Browse-page and share-listing timings (a benchmark, not a test).

  bench/browse_bench.py [--tools DIR] [--rounds N]

DIR holds quillow-file-server-host, quillow-driver and the frpc double of a
release build (bench/run builds them). Prints, in one run:
  - the browse page of a folder of 2000 files, and of a tree of 100,000 files
    (its size walks bounded by the entry budget), each against nginx autoindex
    of the same folder, as milliseconds per page and as a ratio;
  - list_shares with ten shared folders of 10,000 entries each.
All servers listen on 127.0.0.1 only; every loop is bounded.
"""

import argparse
import http.client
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


def time_gets(port, target, rounds):
    """Milliseconds per GET (median), on one kept-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    size = 0
    for i in range(rounds + 2):
        start = time.perf_counter()
        conn.request("GET", target)
        resp = conn.getresponse()
        body = resp.read()
        elapsed = time.perf_counter() - start
        if resp.status != 200:
            raise SystemExit(f"GET {target} answered {resp.status}")
        size = len(body)
        if i >= 2:  # two warm-up rounds
            times.append(elapsed * 1000)
    conn.close()
    return statistics.median(times), size


class FileServerHost:
    def __init__(self, tools):
        self.proc = subprocess.Popen([os.path.join(tools, "quillow-file-server-host")],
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
    parser.add_argument("--rounds", type=int, default=20)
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

        host = FileServerHost(tools)
        nginx = Nginx(root, os.path.join(work, "nginx"))
        try:
            assert host.ask(f"share flat00000000000000000 {flat}") == "ok"
            assert host.ask(f"share tree00000000000000000 {tree}") == "ok"
            port = int(host.ask("start").split()[1])
            print(f"{'page':<34}{'quillow ms':>12}{'nginx ms':>10}{'ratio':>8}{'bytes':>10}")
            for label, share_id, path in (("2000 files", "flat00000000000000000", "/flat/"),
                                          ("tree of 100,000 files", "tree00000000000000000", "/tree/")):
                ours, size = time_gets(port, f"/files?id={share_id}", opts.rounds)
                theirs, _ = time_gets(nginx.port, path, opts.rounds)
                print(f"{label:<34}{ours:>12.2f}{theirs:>10.2f}{ours / theirs:>8.1f}{size:>10}")
        finally:
            nginx.close()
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
