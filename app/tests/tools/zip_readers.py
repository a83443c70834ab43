"""Checks a ZIP archive with four real readers: unzip -t, 7zz t, bsdtar -tf and
Python's zipfile (names, CRCs, sizes, contents).

As a module: check_archive(path, expected) raises AssertionError.
As a program: zip_readers.py ARCHIVE [EXPECTED.json] -> exit 0 when all agree;
EXPECTED.json maps member names to hex contents, or null for folders.
As a service for tests that cannot start these readers themselves (the
Windows build under Wine): zip_readers.py --serve PORT_FILE listens on
127.0.0.1, writes its port to PORT_FILE and answers each connection, which
sends the archive and the expected JSON (each as an 8-byte little-endian
length and the bytes; an empty JSON means none), with "ok" or the error.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def _run(args):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({proc.returncode}):\n"
                             f"{proc.stdout.decode(errors='replace')[-4000:]}")
    return proc.stdout.decode(errors="replace")


def check_archive(path, expected=None):
    """expected: None, or a dict of member name -> bytes (files) / None (folders), in order."""
    _run(["unzip", "-tqq", path])
    _run(["7zz", "t", "-bd", "-bb0", path])
    listed = _run(["bsdtar", "-tf", path]).splitlines()
    with zipfile.ZipFile(path) as zf:
        bad = zf.testzip()
        if bad is not None:
            raise AssertionError(f"zipfile: bad CRC in {bad!r}")
        infos = zf.infolist()
        names = [i.filename for i in infos]
        for info in infos:
            if info.flag_bits & 0x800 == 0:
                raise AssertionError(f"{info.filename!r}: name not flagged UTF-8")
            if info.compress_type != zipfile.ZIP_STORED:
                raise AssertionError(f"{info.filename!r}: not stored")
            if info.is_dir():
                continue
            data = zf.read(info)
            if len(data) != info.file_size or zlib.crc32(data) != info.CRC:
                raise AssertionError(f"{info.filename!r}: size or CRC mismatch")
            if expected is not None and expected.get(info.filename) != data:
                raise AssertionError(f"{info.filename!r}: contents differ")
    if expected is not None and names != list(expected):
        raise AssertionError(f"members {names!r}, expected {list(expected)!r}")
    # A backslash in a name (an ordinary character on Linux) bsdtar either
    # lists doubled or reads as a separator.
    def slashed(n):
        return n.replace("\\\\", "/").replace("\\", "/")
    if sorted(map(slashed, listed)) != sorted(map(slashed, names)):
        raise AssertionError(f"bsdtar lists {listed[:10]!r}…, zipfile {names[:10]!r}…")
    return names


def listed_by_each_reader(path):
    """The member names as each reader lists them, a folder's with its "/"."""
    seven, name = [], None
    for line in _run(["7zz", "l", "-slt", "-ba", path]).splitlines():
        if line.startswith("Path = "):
            name = line[len("Path = "):]
        elif line.startswith("Folder = ") and name is not None:
            seven.append(name + "/" if line.endswith("+") else name)
            name = None
    with zipfile.ZipFile(path) as zf:
        names = zf.namelist()
    return {
        "unzip": _run(["unzip", "-Z1", path]).splitlines(),
        "7zz": seven,
        "bsdtar": _run(["bsdtar", "-tf", path]).splitlines(),
        "zipfile": names,
    }


def extracted_by_each_reader(path, dest):
    """What each reader extracts into a folder of its own below `dest`: relative
    path (a folder's with its "/") -> permission bits, under the umask 022."""
    def zipfile_extract(folder):
        with zipfile.ZipFile(path) as zf:
            zf.extractall(folder)

    readers = {
        "unzip": lambda folder: _run(["unzip", "-q", path, "-d", folder]),
        "7zz": lambda folder: _run(["7zz", "x", "-bd", "-bb0", "-y", "-o" + folder, path]),
        "bsdtar": lambda folder: _run(["bsdtar", "-xf", path, "-C", folder]),
        "zipfile": zipfile_extract,
    }
    old = os.umask(0o022)
    try:
        found = {}
        for reader, extract in readers.items():
            folder = os.path.join(dest, reader)
            os.makedirs(folder)
            extract(folder)
            modes = {}
            for at, dirs, files in os.walk(folder):
                rel = os.path.relpath(at, folder)
                for d in dirs:
                    p = os.path.join(at, d)
                    modes[os.path.normpath(os.path.join(rel, d)) + "/"] = os.stat(p).st_mode & 0o7777
                for f in files:
                    p = os.path.join(at, f)
                    modes[os.path.normpath(os.path.join(rel, f))] = os.stat(p).st_mode & 0o7777
            found[reader] = modes
        return found
    finally:
        os.umask(old)


def _read_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("the test went away")
        data += chunk
    return bytes(data)


def serve(port_file):
    with socket.create_server(("127.0.0.1", 0)) as server:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.getsockname()[1]))
        os.replace(port_file + ".tmp", port_file)
        while True:
            conn, _ = server.accept()
            with conn, tempfile.TemporaryDirectory() as tmp:
                try:
                    archive = _read_exactly(conn, struct.unpack("<Q", _read_exactly(conn, 8))[0])
                    want = _read_exactly(conn, struct.unpack("<Q", _read_exactly(conn, 8))[0])
                    path = os.path.join(tmp, "a.zip")
                    with open(path, "wb") as f:
                        f.write(archive)
                    expected = None
                    if want:
                        raw = json.loads(want)
                        expected = {k: (None if v is None else bytes.fromhex(v))
                                    for k, v in raw.items()}
                    check_archive(path, expected)
                    conn.sendall(b"ok")
                except AssertionError as e:
                    conn.sendall(str(e).encode())
                except ConnectionError:
                    pass


def main(argv):
    if len(argv) > 2 and argv[1] == "--serve":
        serve(argv[2])
        return 0
    expected = None
    if len(argv) > 2:
        with open(argv[2], encoding="utf-8") as f:
            raw = json.load(f)
        expected = {k: (None if v is None else bytes.fromhex(v)) for k, v in raw.items()}
    try:
        check_archive(argv[1], expected)
    except AssertionError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
