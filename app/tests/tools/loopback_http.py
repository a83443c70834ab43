"""One GET to our own server on loopback with a real HTTP client."""

import http.client


def get(port, target, timeout=10):
    """(status, body) of a GET of `target` on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()
