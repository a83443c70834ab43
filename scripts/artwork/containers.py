#!/usr/bin/env python3
"""Packs PNG images into the .ico and .icns containers, both of which may hold PNG data as is.

usage: containers.py ico OUT PNG...   (directory order = argument order)
       containers.py icns OUT PNG...  (each PNG's width picks its type)
"""
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG")
    return struct.unpack(">II", data[16:24])


def write_ico(out, pngs):
    images = [open(p, "rb").read() for p in pngs]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, body = b"", b""
    for data in images:
        w, h = png_size(data)
        # 256 is written as 0 in the one-byte size fields.
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        body += data
        offset += len(data)
    open(out, "wb").write(header + entries + body)


ICNS_TYPES = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09",
              1024: b"ic10"}


def write_icns(out, pngs):
    body = b""
    for p in pngs:
        data = open(p, "rb").read()
        w, _ = png_size(data)
        body += ICNS_TYPES[w] + struct.pack(">I", 8 + len(data)) + data
    open(out, "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    kind, out, *pngs = sys.argv[1:]
    {"ico": write_ico, "icns": write_icns}[kind](out, pngs)
