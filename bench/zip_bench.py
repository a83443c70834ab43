#!/usr/bin/env python3
"""Benchmark of folder archives: our server streaming a folder ZIP to curl over
loopback, against bsdtar (to /dev/null) and 7zz (to tmpfs: it cannot stream a
ZIP) writing stored ZIPs of the same page-cached tree, and a floor (one thread: read every file in 64 KiB pieces,
CRC-32 each, write to a pipe). Two trees: about 2 GiB in 10,000 files, and
60,000 tiny files. Prints MB/s, files/s and peak RSS, each as a ratio to the
floor, from one run (best of three per tool).

    bench/zip_bench.py [--keep-tree DIR]

Builds the Release host in build/bench-zip; everything is bounded and local.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench-zip")
REPEAT = 3
TIMEOUT = 600


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUILLOW_BUILD_SHELL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "quillow-file-server-host"],
                   check=True, stdout=subprocess.DEVNULL)
    floor = os.path.join(BUILD, "zip_floor")
    subprocess.run(["g++", "-O2", "-o", floor, os.path.join(ROOT, "bench", "zip_floor.cpp"), "-lz"],
                   check=True)
    return os.path.join(BUILD, "app", "tests", "tools", "quillow-file-server-host"), floor


def make_tree(path, folders, per_folder, size):
    block = os.urandom(max(size, 1))
    total = 0
    for i in range(folders):
        d = os.path.join(path, f"d{i:04d}")
        os.makedirs(d)
        for j in range(per_folder):
            with open(os.path.join(d, f"f{j:05d}.bin"), "wb") as f:
                # Different bytes per file, so that nothing could be deduplicated.
                data = (j.to_bytes(4, "little") + block)[:size]
                f.write(data)
                total += len(data)
    return total


def warm(path):
    for dirpath, _, names in os.walk(path):
        for n in names:
            with open(os.path.join(dirpath, n), "rb") as f:
                while f.read(1 << 20):
                    pass


def timed(args, cwd=None, pipe_to_cat=False):
    """(seconds, peak RSS KiB of the tool itself, measured by /usr/bin/time)."""
    fd, rss_file = tempfile.mkstemp(prefix="quillow-zip-bench-rss-")
    os.close(fd)
    args = ["/usr/bin/time", "-o", rss_file, "-f", "%M"] + args
    try:
        start = time.monotonic()
        if pipe_to_cat:
            p1 = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd)
            p2 = subprocess.Popen(["cat"], stdin=p1.stdout, stdout=subprocess.DEVNULL)
            p1.stdout.close()
            p2.wait(timeout=TIMEOUT)
        else:
            p1 = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
        p1.wait(timeout=TIMEOUT)
        elapsed = time.monotonic() - start
        if p1.returncode != 0:
            raise RuntimeError(f"{args[5]} failed with {p1.returncode}")
        with open(rss_file) as f:
            return elapsed, int(f.read().split()[-1])
    finally:
        os.remove(rss_file)


class Host:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def ours(host, port, share_id):
    host.reset_peak()
    start = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                          f"http://127.0.0.1:{port}/files?id={share_id}&zip"],
                         check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout
    elapsed = time.monotonic() - start
    code, size = out.split()
    if code != "200":
        raise RuntimeError(f"our server answered {code}")
    return elapsed, host.status("VmHWM"), int(size)


def seven_zip(parent, name):
    # 7zz cannot write a ZIP to a stream (-so answers E_NOTIMPL): it writes to
    # memory (tmpfs) instead, which is what /dev/null would cost it.
    out = "/dev/shm/quillow-zip-bench.zip"
    if os.path.exists(out):
        os.remove(out)
    try:
        return timed(["7zz", "a", "-tzip", "-mx0", "-bd", out, name], cwd=parent)
    finally:
        if os.path.exists(out):
            os.remove(out)


def best(run):
    results = [run() for _ in range(REPEAT)]
    return min(results, key=lambda r: r[0])


def main():
    host_bin, floor_bin = build()
    tmp = tempfile.mkdtemp(prefix="quillow-zip-bench-")
    host = None
    try:
        trees = {
            "2 GiB in 10,000 files": (os.path.join(tmp, "big"), 100, 100, 214_000),
            "60,000 tiny files": (os.path.join(tmp, "tiny"), 600, 100, 100),
        }
        host = Host(host_bin)
        for i, (label, (path, folders, per, size)) in enumerate(trees.items()):
            os.makedirs(path)
            total = make_tree(path, folders, per, size)
            warm(path)
            trees[label] = (path, folders * per, total, f"t{i}")
            if host.cmd(f"share t{i} {path}") != "ok":
                raise RuntimeError("share failed")
        port = int(host.cmd("start").split()[1])
        idle = host.status("VmRSS")
        print(f"our server idle: {idle / 1024:.1f} MiB RSS")
        for label, (path, files, total, share_id) in trees.items():
            parent, name = os.path.split(path)
            rows = {
                "floor": best(lambda: timed([floor_bin, path], pipe_to_cat=True)),
                "ours": best(lambda: ours(host, port, share_id))[:2],
                "bsdtar": best(lambda: timed(["bsdtar", "--format", "zip", "--options",
                                              "zip:compression=store", "-cf", "-", name], cwd=parent)),
                "7zz": best(lambda: seven_zip(parent, name)),
            }
            floor_t, floor_rss = rows["floor"]
            print(f"\n{label}: {total / 1e6:.0f} MB in {files} files")
            print(f"  {'':8} {'MB/s':>8} {'files/s':>9} {'ratio':>6} {'peak RSS':>10}")
            for tool, (t, rss) in rows.items():
                print(f"  {tool:8} {total / 1e6 / t:8.0f} {files / t:9.0f} {floor_t / t:5.2f}x "
                      f"{rss / 1024:8.1f} MiB")
    finally:
        if host:
            host.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
