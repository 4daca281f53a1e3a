#!/usr/bin/env python3
"""The local test control plane: HTTPS doors on loopback for the client's tests.

Each scenario that needs its own TLS settings gets its own listener (port 0, so the
system picks free ports); the ports and the doors' pin are written as one JSON object to
--port-file (atomically, once everything listens) and printed on stdout as a line starting
with "testcp: ". Routes are the same on every listener. Each module "routes_*.py" beside this
file may add to them (see load_modules): ROUTES (exact paths), PREFIX_ROUTES (path prefix ->
handler(h, body, rest)), SCENARIOS, add_arguments(parser) and start(rig), which runs once the
listeners serve and may open listeners of its own and add to rig.info. A listener's own
routes (its server's "routes" dict) answer before the shared ones.

Certificates and keys come from python3-cryptography; every scenario's certificate holds
the same key, so one pin fits all and only the TLS settings or validity windows differ.
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

# name -> (TLS versions (min, max), ALPN protocols offered by the server, validity offset in days)
SCENARIOS = {
    "main": ((ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["http/1.1"], None),
    "tls12": ((ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2), ["http/1.1"], None),
    "h2": ((ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["h2"], None),
    "notyet": ((ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["http/1.1"], "notyet"),
    "expired": ((ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["http/1.1"], "expired"),
    # Doors whose clocks are off: the Date header and the challenge's serverTime are this
    # many seconds ahead of the host's clock (CLOCK_SKEWS).
    "clock-ahead": ((ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["http/1.1"], None),
    "clock-disagree": ((ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["http/1.1"], None),
}


def make_cert(key, window):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if window == "notyet":
        start, end = now + datetime.timedelta(days=10), now + datetime.timedelta(days=40)
    elif window == "expired":
        start, end = now - datetime.timedelta(days=40), now - datetime.timedelta(days=10)
    else:
        start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "testcp door")])
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .sign(key, hashes.SHA256())
    )
    return cert, start, end


def pin_of(key):
    spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256/" + base64.b64encode(hashlib.sha256(spki).digest()).decode()


# --- routes ----------------------------------------------------------------------------------


def send(h, status, body=b"", headers=None, reason=None):
    h.send_response(status, reason)
    for k, v in (headers or {}).items():
        h.send_header(k, v)
    if status not in (204, 304):
        h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    if status not in (204, 304) and h.command != "HEAD":
        h.wfile.write(body)


def hold(h, seconds=30):
    """Keeps the connection open and silent until the client goes or the time passes."""
    h.wfile.flush()
    h.close_connection = True
    h.connection.settimeout(seconds)
    try:
        while h.connection.recv(1024):
            pass
    except Exception:
        pass


def route_json(h, body):
    send(h, 200, b'{"ok":true,"n":1}', {"Content-Type": "application/json"})


def route_record(h, body):
    rec = {
        "serverName": getattr(h.connection, "testcp_sni", None),
        "method": h.command,
        "path": h.path,
        "headers": {k: v for k, v in h.headers.items()},
        "body": body.decode("utf-8", "replace"),
        "conn": getattr(h.connection, "testcp_serial", 0),
    }
    send(h, 200, json.dumps(rec).encode(), {"Content-Type": "application/json"})


def route_stall(h, body):
    h.send_response(200)
    h.send_header("Content-Type", "application/json")
    h.send_header("Content-Length", "1000")
    h.end_headers()
    h.wfile.write(b"0123456789")
    hold(h)


def route_silent(h, body):
    hold(h)


def route_trickle(h, body):
    h.send_response(200)
    h.send_header("Content-Length", "1000")
    h.end_headers()
    h.close_connection = True
    try:
        for _ in range(1000):
            h.wfile.write(b" ")
            h.wfile.flush()
            time.sleep(0.3)
    except Exception:
        pass


def route_redirect(h, body):
    send(h, 302, b"moved", {"Location": "https://elsewhere.example:9443/next"})


def route_busy(h, body):
    send(h, 500, b" busy\n")


def route_busy_stall(h, body):
    h.send_response(500)
    h.send_header("Content-Length", "4096")
    h.end_headers()
    h.wfile.write(b" busy")
    hold(h)


def route_notmod(h, body):
    send(h, 304, headers={"ETag": '"x"'})


def route_missing(h, body):
    send(h, 404, b"not here\n")


def route_chunked(h, body):
    h.send_response(200)
    h.send_header("Content-Type", "application/json")
    h.send_header("Transfer-Encoding", "chunked")
    h.end_headers()
    for piece in (b'{"ok":', b"true,", b'"n":2}'):
        h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
    h.wfile.write(b"0\r\n\r\n")


def route_size(h, body, n):
    n = max(2, n)
    send(h, 200, b'"' + b"a" * (n - 2) + b'"', {"Content-Type": "application/json"})


# scenario: (seconds added to the Date header, seconds added to the body's serverTime)
CLOCK_SKEWS = {"clock-ahead": (400, 400), "clock-disagree": (0, -1000)}


def route_challenge(h, body):
    t = datetime.datetime.fromtimestamp(time.time() + h.server.body_skew, datetime.timezone.utc)
    answer = {"nonce": base64.b64encode(os.urandom(16)).decode(), "serverTime": t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")}
    send(h, 200, json.dumps(answer).encode(), {"Content-Type": "application/json"})


ROUTES = {
    "/v1/clientgen/challenge": route_challenge,
    "/json": route_json,
    "/record": route_record,
    "/stall": route_stall,
    "/silent": route_silent,
    "/trickle": route_trickle,
    "/redirect": route_redirect,
    "/busy": route_busy,
    "/busy-stall": route_busy_stall,
    "/notmod": route_notmod,
    "/missing": route_missing,
    "/chunked": route_chunked,
}


# prefix -> handler(h, body, rest of the path); the longest prefix wins
PREFIX_ROUTES = {}


class Rig:
    """What a routes module's start() gets: the shared key, the work directory, the parsed
    arguments, the info written to the port file, and the helpers to make listeners."""

    def __init__(self, args, work, key, key_path, info, servers):
        self.args, self.work, self.key, self.key_path = args, work, key, key_path
        self.info, self.servers = info, servers

    def listen(self, name, host="127.0.0.1", port=0, versions=None, alpn=("http/1.1",), window=None):
        """Starts one more TLS listener with the shared key; returns the server."""
        cert, start, end = make_cert(self.key, window)
        cert_path = os.path.join(self.work, name + ".pem")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        versions = versions or (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3)
        srv = TLSServer((host, port), make_context(cert_path, self.key_path, versions, list(alpn)))
        srv.scenario = name
        self.servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv


def load_modules():
    import glob
    import importlib.util
    here = os.path.dirname(os.path.abspath(__file__))
    mods = []
    for path in sorted(glob.glob(os.path.join(here, "routes_*.py"))):
        name = "testcp_" + os.path.basename(path)[:-3]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        spec.loader.exec_module(mod)
        ROUTES.update(getattr(mod, "ROUTES", {}))
        PREFIX_ROUTES.update(getattr(mod, "PREFIX_ROUTES", {}))
        SCENARIOS.update(getattr(mod, "SCENARIOS", {}))
        mods.append(mod)
    return mods


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def date_time_string(self, timestamp=None):
        if timestamp is None:
            timestamp = time.time() + self.server.date_skew
        return email.utils.formatdate(timestamp, usegmt=True)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if path.startswith("/size/"):
            return route_size(self, body, int(path[len("/size/"):]))
        # A listener's own routes (server.routes) come before the shared ones.
        fn = getattr(self.server, "routes", {}).get(path) or ROUTES.get(path)
        if fn is not None:
            return fn(self, body)
        for prefix in sorted(PREFIX_ROUTES, key=len, reverse=True):
            if path.startswith(prefix):
                return PREFIX_ROUTES[prefix](self, body, path[len(prefix):])
        send(self, 404, b"no such route\n")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ctx):
        super().__init__(addr, Handler)
        self.ctx = ctx
        self.serial = 0
        self.scenario = None
        self.routes = {}
        self.date_skew = 0
        self.body_skew = 0
        self.lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow client holds up no other.
        with self.lock:
            self.serial += 1
            serial = self.serial
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        tls.testcp_serial = serial
        if not hasattr(tls, "testcp_sni"):
            tls.testcp_sni = None
        self.RequestHandlerClass(tls, client_address, self)


def make_context(cert_path, key_path, versions, alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version, ctx.maximum_version = versions
    ctx.load_cert_chain(cert_path, key_path)
    ctx.set_alpn_protocols(alpn)

    def sni(sock, name, _ctx):
        sock.testcp_sni = name

    ctx.sni_callback = sni
    return ctx


def daemonize(port_file):
    """Forks; the parent returns 0 once the child has written the port file."""
    if os.path.exists(port_file):
        os.remove(port_file)
    pid = os.fork()
    if pid > 0:
        for _ in range(200):
            if os.path.exists(port_file):
                os._exit(0)
            done, _status = os.waitpid(pid, os.WNOHANG)
            if done:
                os._exit(1)
            time.sleep(0.05)
        os._exit(1)
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)


def stop(pid_file, port_file):
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for path in (pid_file, port_file):
        if path and os.path.exists(path):
            os.remove(path)
    return 0


def main():
    mods = load_modules()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback only)")
    ap.add_argument("--port-file", help="where to write the ports and the pin as JSON")
    ap.add_argument("--dir", help="directory for the generated certificates (a temporary one by default)")
    ap.add_argument("--daemon", action="store_true",
                    help="run in the background; return once the port file is written (needs --port-file)")
    ap.add_argument("--pid-file", help="where to write the server's process id")
    ap.add_argument("--state", metavar="DIR",
                    help="directory where the routes modules write the bootstrap bundles of their doors")
    ap.add_argument("--stop", metavar="PID_FILE", help="stop the server whose process id is in PID_FILE, then exit")
    for mod in mods:
        if hasattr(mod, "add_arguments"):
            mod.add_arguments(ap)
    args = ap.parse_args()
    if args.stop:
        return stop(args.stop, args.port_file)
    if args.daemon:
        if not args.port_file:
            ap.error("--daemon needs --port-file")
        daemonize(args.port_file)
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        ap.error("testcp listens on loopback only")

    work = args.dir or tempfile.mkdtemp(prefix="testcp-%d-" % os.getpid())
    key = ec.generate_private_key(ec.SECP256R1())
    key_path = os.path.join(work, "key.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    info = {"pin": pin_of(key), "ports": {}, "windows": {}}
    servers = []
    for name, (versions, alpn, window) in SCENARIOS.items():
        cert, start, end = make_cert(key, window)
        cert_path = os.path.join(work, name + ".pem")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        srv = TLSServer((args.host, 0), make_context(cert_path, key_path, versions, alpn))
        srv.scenario = name
        srv.date_skew, srv.body_skew = CLOCK_SKEWS.get(name, (0, 0))
        servers.append(srv)
        info["ports"][name] = srv.server_address[1]
        info["windows"][name] = [int(start.timestamp()), int(end.timestamp())]
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    rig = Rig(args, work, key, key_path, info, servers)
    for mod in mods:
        if hasattr(mod, "start"):
            mod.start(rig)
    text = json.dumps(info, sort_keys=True)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, args.port_file)
    if args.pid_file:
        with open(args.pid_file, "w") as f:
            f.write(str(os.getpid()))
    print("testcp: " + text, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
