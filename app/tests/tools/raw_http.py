"""HTTP/1.1 over a raw socket, for tests that send bytes no client library
would: one request out, everything read back to the end."""

import socket


def read_all(s):
    """Reads to the end: (bytes, whether the connection was reset)."""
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
    """Sends the request, reads to the end: (status, headers dict, body, reset)."""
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
