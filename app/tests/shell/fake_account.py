"""A stand-in for the account service at its real address, for the window's
end-to-end run.

The program is started with https_proxy pointing at a CONNECT proxy of our
own; the proxy hands every tunnel to account.quillow.ru:443 to a TLS server
with a certificate made here, signed by a CA made here. Nothing else goes
through. The service answers CORS for one origin only, the page's, so a page
on any other origin gets no reply it may read.

    python3 fake_account.py ORIGIN      runs it alone and prints its ports
"""

import http.server
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading

HOST = "account.quillow.ru"


def make_certificates(folder):
    """A CA and a certificate for HOST signed by it, made with openssl.
    Returns (ca_pem, cert_pem, key_pem)."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "account.key"), os.path.join(folder, "account.csr")
    cert, ext = os.path.join(folder, "account.pem"), os.path.join(folder, "account.ext")

    def openssl(*args):
        done = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"openssl {args[0]}: {done.stderr}")

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj",
            "/CN=quillow test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={HOST}")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return ca_pem, cert, key


class Accounts:
    """The service's state: one account, its tokens, and every request seen."""

    def __init__(self, email, password, subdomains, plan_max_tunnels):
        self.email, self.password = email, password
        self.subdomains = [{"subdomain": s} for s in subdomains]
        self.plan_max_tunnels = plan_max_tunnels
        self.lock = threading.Lock()
        self.access_tokens = set()
        self.tokens = {}  # tunnel token -> "active" | "revoked"
        self.requests = []  # {"method", "path", "origin", "body", "authorization"}

    def answer(self, path, body, bearer):
        """(status, reply object or None) for one POST."""
        with self.lock:
            if path == "/v1/auth/login":
                if body.get("email") != self.email or body.get("password") != self.password:
                    return 401, {"detail": "Неверная почта или пароль"}
                access = "acc-" + secrets.token_hex(8)
                self.access_tokens.add(access)
                return 200, {"access_token": access, "token_type": "bearer",
                             "email_verified": True}
            if path == "/v1/tokens":
                if bearer not in self.access_tokens or body.get("label") != "GUI":
                    return 401, {"detail": "нужен вход"}
                self.access_tokens.discard(bearer)  # used once
                token = "tt-" + secrets.token_hex(12)
                self.tokens[token] = "active"
                return 201, {"token": token, "label": "GUI"}
            if path == "/v1/tokens/resolve":
                if self.tokens.get(body.get("token")) != "active":
                    return 401, {"detail": "токен отозван"}
                return 200, {"email": self.email, "subdomains": self.subdomains,
                             "plan_max_tunnels": self.plan_max_tunnels}
            if path == "/v1/auth/resend":
                return 204, None
            if path == "/v1/tokens/revoke-self":
                if body.get("token") in self.tokens:
                    self.tokens[body["token"]] = "revoked"
                return 204, None
            return 404, {"detail": "not found"}

    def seen(self):
        with self.lock:
            return list(self.requests)

    def note(self, entry):
        with self.lock:
            self.requests.append(entry)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _cors(self):
        # The one origin the service admits; any other gets no CORS header.
        if self.headers.get("Origin") == self.server.origin:
            self.send_header("Access-Control-Allow-Origin", self.server.origin)
            self.send_header("Vary", "Origin")

    def _reply(self, status, obj):
        data = b"" if obj is None else json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self._cors()
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _note(self, body):
        self.server.accounts.note({"method": self.command, "path": self.path,
                                   "origin": self.headers.get("Origin"), "body": body,
                                   "authorization": self.headers.get("Authorization")})

    def do_OPTIONS(self):
        self._note(None)
        self.send_response(204)
        self._cors()
        if self.headers.get("Origin") == self.server.origin:
            self.send_header("Access-Control-Allow-Methods", "POST")
            self.send_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
            self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        # The account site's pages, where a test gives some (self.pages).
        self._note(None)
        page = self.server.pages.get(self.path)
        data = page if page is not None else b"not found"
        self.send_response(200 if page is not None else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = None
        self._note(body)
        if not isinstance(body, dict):
            return self._reply(422, {"detail": "тело не JSON"})
        auth = self.headers.get("Authorization") or ""
        bearer = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        self._reply(*self.server.accounts.answer(self.path, body, bearer))


class FakeAccountService:
    """The CONNECT proxy and the TLS service behind it, on loopback threads."""

    def __init__(self, folder, origin, email, password, subdomains, plan_max_tunnels=3):
        self.accounts = Accounts(email, password, subdomains, plan_max_tunnels)
        self.ca_pem, self.cert_pem, key_pem = make_certificates(folder)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(self.cert_pem, key_pem)
        self.origin = origin
        self.refused = []  # CONNECT targets other than the account host
        self.pages = {}  # path -> HTML bytes that a GET of the account host answers
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.proxy_url = f"http://127.0.0.1:{self.port}"
        self._closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closing = True
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while not self._closing:
            try:
                conn, addr = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn, addr), daemon=True).start()

    def _tunnel(self, conn, addr):
        try:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                chunk = conn.recv(4096)
                if not chunk:
                    return conn.close()
                head += chunk
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split()
            if len(parts) != 3 or parts[0] != "CONNECT" or parts[1] != f"{HOST}:443":
                self.refused.append(request_line)
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return conn.close()
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            tls = self.tls.wrap_socket(conn, server_side=True)
            tls.settimeout(None)
            _Handler(tls, addr, self)
            tls.close()
        except (OSError, ssl.SSLError):
            conn.close()


def main():
    import tempfile
    folder = tempfile.mkdtemp(prefix="fake-account-")
    origin = sys.argv[1] if len(sys.argv) > 1 else "quillow://localhost"
    service = FakeAccountService(folder, origin, "user@example.com", "secret",
                                 ["alpha", "beta"])
    print(json.dumps({"proxy": service.proxy_url, "ca": service.ca_pem,
                      "cert": service.cert_pem}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
