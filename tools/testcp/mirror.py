#!/usr/bin/env python3
"""A loopback document mirror for the client's tests: HTTPS (Python's http.server) serving
the mirror objects of a directory as the operator's object storage and web mirrors do.

  mirror.py --root DIR --dir WORK --port-file F [--host mirror.numir.test] [--prefix /b ...]

Each prefix is one mirror. Only the current objects of the known kinds are served: GET
<prefix>/<env>/<kind>/current.<ext> for doorset (json), rupolicy (txt), rupolicy-sig (sig),
fleet (json), notice (json) and notice-sig (sig), read from DIR/<prefix>/<env>/<kind>/current.<ext>
at each request; any other path,
or an object that is absent, is 404. Every 200 carries an ETag (by default a quoted prefix of
the body's SHA-256); a request whose If-None-Match names the current ETag gets 304.

Per-object controls: a JSON file beside the object, named like it with ".ctl" added:
  status     answer with this status instead (e.g. 403, 500)
  etag       the ETag to send (quoted as given)
  ignoreINM  true: never answer 304
  stall      seconds to hold the connection silent before closing it
  location   answer 302 with this Location

The certificate is a fresh leaf for --host signed by a fresh CA; WORK/ca.pem holds the CA for
the client's root pool. Once it listens the mirror writes {"port", "host", "ca"} to the port
file (atomically) and prints it as a line starting with "mirror: ". Each request is appended to
WORK/requests.jsonl as {"path", "ifNoneMatch", "status"}.
"""

import argparse
import datetime
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

KINDS = {"doorset": "json", "rupolicy": "txt", "rupolicy-sig": "sig", "fleet": "json", "notice": "json",
         "notice-sig": "sig"}


def certificates(work, host):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "testcp mirror root")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(work, name) for name in ("ca.pem", "leaf.pem", "leaf.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["leaf.pem"], "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(paths["leaf.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def object_path(root, prefixes, path):
    """The file for a request path, or None when it names no current object of a known kind."""
    prefix = next((p for p in prefixes if path.startswith(p + "/")), None)
    if prefix is None:
        return None
    parts = path[len(prefix) + 1:].split("/")
    if len(parts) != 3:
        return None
    env, kind, name = parts
    if not env or any(not (c.islower() or c.isdigit() or c == "-") for c in env):
        return None
    if kind not in KINDS or name != "current." + KINDS[kind]:
        return None
    return os.path.join(root, prefix.strip("/"), env, kind, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 304 and self.command != "HEAD":
            self.wfile.write(body)
        self.server.record(self.path, self.headers.get("If-None-Match", ""), status)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        file = object_path(self.server.root, self.server.prefixes, path)
        if file is None or not os.path.isfile(file):
            return self.answer(404, b"no such object\n")
        ctl = {}
        if os.path.isfile(file + ".ctl"):
            with open(file + ".ctl", encoding="utf-8") as f:
                ctl = json.load(f)
        if ctl.get("stall"):
            self.server.record(self.path, self.headers.get("If-None-Match", ""), 0)
            self.close_connection = True
            self.connection.settimeout(float(ctl["stall"]))
            try:
                while self.connection.recv(1024):
                    pass
            except Exception:
                pass
            return
        if ctl.get("location"):
            return self.answer(302, b"moved\n", {"Location": ctl["location"]})
        if ctl.get("status"):
            return self.answer(int(ctl["status"]), b"refused by the test mirror\n")
        with open(file, "rb") as f:
            body = f.read()
        etag = ctl.get("etag") or '"%s"' % hashlib.sha256(body).hexdigest()[:20]
        if not ctl.get("ignoreINM") and self.headers.get("If-None-Match") == etag:
            return self.answer(304, headers={"ETag": etag})
        self.answer(200, body, {"ETag": etag, "Content-Type": "application/octet-stream"})

    do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ctx, root, prefixes, log_path):
        super().__init__(addr, Handler)
        self.ctx, self.root, self.prefixes, self.log_path = ctx, root, prefixes, log_path
        self.lock = threading.Lock()

    def finish_request(self, request, client_address):
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(tls, client_address, self)

    def record(self, path, inm, status):
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": path, "ifNoneMatch": inm, "status": status}) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="directory of the mirror objects (<env>/<kind>/current.<ext>)")
    ap.add_argument("--dir", required=True, help="directory for the certificates and the request log")
    ap.add_argument("--port-file", help="where to write {port, host, ca} once listening")
    ap.add_argument("--host", default="mirror.numir.test", help="the host name the certificate is for")
    ap.add_argument("--prefix", action="append", help="path under which one mirror's objects are served (/b)")
    ap.add_argument("--listen", default="127.0.0.1", help="address to listen on (loopback only)")
    args = ap.parse_args()
    if args.listen not in ("127.0.0.1", "::1"):
        ap.error("the test mirror listens on loopback only")
    os.makedirs(args.dir, exist_ok=True)
    paths = certificates(args.dir, args.host)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(paths["leaf.pem"], paths["leaf.key"])
    ctx.set_alpn_protocols(["http/1.1"])
    prefixes = ["/" + p.strip("/") for p in (args.prefix or ["/b"])]
    srv = Server((args.listen, 0), ctx, os.path.abspath(args.root), prefixes,
                 os.path.join(args.dir, "requests.jsonl"))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    info = json.dumps({"port": srv.server_address[1], "host": args.host, "ca": paths["ca.pem"]}, sort_keys=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
            f.write(info)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("mirror: " + info, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
