#!/usr/bin/python3
"""Stands in for the hosted assistant service in tests: an HTTPS server on
127.0.0.1 with a self-signed P-256 certificate made when it starts, so the
engine's pinned client can be pointed at it. No assistant runs here: every
endpoint answers from a script the test sets, and every connection is
recorded, with whether any HTTP byte came over it.

Four listeners, each on a port the system picks:
  main    the certificate of key A, TLS 1.2 and 1.3 offered
  other   a second certificate, of key B (a pin of key A does not match it)
  tls12   key A again, but TLS 1.2 at most
  control plain HTTP, for the test:
    GET  /_recorded   every connection so far as JSON: listener, handshake
                      (bool), httpBytes (bool: any byte after the handshake),
                      method, path, headers (lower-case names), body
    POST /_script     {path: [reply, ...]}: the replies for the next
                      requests of that path, one each, the last one kept;
                      a reply is {status, headers: [[name, value]], chunks:
                      [text], delayMs (between chunks), headerDelayMs (before
                      the status line), hold (seconds to keep the reply open
                      after the chunks, ending early when the client goes)}
    POST /_reset      the default replies again, and nothing recorded
    POST /_clear      forgets what was recorded

The first line of output is JSON: {"port", "otherPort", "tls12Port",
"controlPort", "pin", "otherPin"}; a pin is the base64 SHA-256 of the
certificate's SubjectPublicKeyInfo. Run with Debian's /usr/bin/python3
(python3-cryptography, which python3-openssl brings, makes the
certificates).
"""
import base64
import datetime
import hashlib
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

lock = threading.Lock()
recorded = []
scripts = {}

DEFAULTS = {
    "/v1/support/chat": {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
                         "chunks": ['data: {"delta":"Hello"}\n\n', 'data: {"done":true}\n\n']},
    "/v1/support/health": {"status": 200, "headers": [["Content-Type", "application/json"]],
                           "chunks": ['{"ok":true,"model":"zivi-1","knowledge":"2026-01"}']},
    "/v1/support/plan": {"status": 200, "headers": [["Content-Type", "application/json"]],
                         "chunks": ['{"plan":{"action":"upload","from":".","to":".","include":[],'
                                    '"exclude":[],"deleteExtra":false,"explanation":"Uploads it."}}']},
}


def make_certificate(folder, name):
    """A self-signed certificate of a new P-256 key; its files and its pin."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(folder, name + "-cert.pem")
    key_path = os.path.join(folder, name + "-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return cert_path, key_path, base64.b64encode(hashlib.sha256(spki).digest()).decode()


def next_reply(path):
    with lock:
        queue = scripts.get(path)
        if queue:
            return queue.pop(0) if len(queue) > 1 else queue[0]
    return DEFAULTS.get(path, {"status": 404, "headers": [], "chunks": ["{}"]})


def read_request(conn, record):
    """Reads one HTTP request (headers and a Content-Length body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return False
        record["httpBytes"] = True
        data += piece
        if len(data) > 1 << 20:
            return False
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    record["method"], record["path"] = parts[0], parts[1] if len(parts) > 1 else ""
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    record["headers"] = headers
    length = int(headers.get("content-length", "0") or 0)
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    record["body"] = rest[:length].decode("utf-8", "replace")
    return True


def wait_for_close(conn, seconds):
    conn.settimeout(0.1)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            if not conn.recv(1):
                return
        except socket.timeout:
            continue
        except (ssl.SSLError, OSError):
            return


def serve_connection(raw, listener, context):
    record = {"listener": listener, "handshake": False, "httpBytes": False}
    with lock:
        recorded.append(record)
    try:
        raw.settimeout(30)
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        record["handshakeError"] = str(e)[:200]
        raw.close()
        return
    record["handshake"] = True
    record["tls"] = conn.version()
    try:
        if not read_request(conn, record):
            return
        reply = next_reply(record["path"])
        time.sleep(reply.get("headerDelayMs", 0) / 1000)
        status = reply.get("status", 200)
        head = "HTTP/1.1 %d Status\r\n" % status
        for name, value in reply.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        head += "Connection: close\r\n\r\n"
        conn.sendall(head.encode("latin-1"))
        delay = reply.get("delayMs", 0) / 1000
        for chunk in reply.get("chunks", []):
            conn.sendall(chunk.encode("utf-8"))
            if delay:
                time.sleep(delay)
        if reply.get("hold"):
            wait_for_close(conn, reply["hold"])
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(listener, context):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)

    def accept():
        while True:
            raw, _ = s.accept()
            threading.Thread(target=serve_connection, args=(raw, listener, context), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return s.getsockname()[1]


class Control(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            self.answer(json.dumps(recorded))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        with lock:
            if self.path == "/_script":
                for path, replies in json.loads(body).items():
                    scripts[path] = list(replies)
            elif self.path == "/_reset":
                scripts.clear()
                recorded.clear()
            elif self.path == "/_clear":
                recorded.clear()
        self.answer("{}")


def tls_context(cert, key, newest):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.minimum_version = ssl.TLSVersion.TLSv1_2
    c.maximum_version = newest
    c.load_cert_chain(cert, key)
    return c


def main():
    with tempfile.TemporaryDirectory(prefix="corvidel-ai-cloud-") as folder:
        cert_a, key_a, pin_a = make_certificate(folder, "a")
        cert_b, key_b, pin_b = make_certificate(folder, "b")
        main_ctx = tls_context(cert_a, key_a, ssl.TLSVersion.TLSv1_3)
        other_ctx = tls_context(cert_b, key_b, ssl.TLSVersion.TLSv1_3)
        old_ctx = tls_context(cert_a, key_a, ssl.TLSVersion.TLSv1_2)
    # The contexts hold the keys; the files are gone.
    ports = {"port": listen("main", main_ctx), "otherPort": listen("other", other_ctx),
             "tls12Port": listen("tls12", old_ctx)}
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    ports["controlPort"] = control.server_address[1]
    ports["pin"], ports["otherPin"] = pin_a, pin_b
    print(json.dumps(ports), flush=True)
    control.serve_forever()


if __name__ == "__main__":
    main()
