"""The full-carry run's targets, with --carry: TLS listeners whose certificate a CA made for
this run signs (names probe/v4/v6/leak/check.example.net, 127.0.0.1 and ::1), and an
authoritative DNS server for those names and the leak zone "leak.example.net" that records
which resolver asked each name.

rig.info["carry"] holds "ca" (the CA's PEM), "ports" (listener -> port: "carry" TLS 1.3
and 1.2 on 127.0.0.1, "carry12" TLS 1.2 only, "carry6" on ::1 when the host has it) and
"dns" (the DNS server's UDP port on 127.0.0.1) and "dnsInside" (a second port of the same
server, where every asker counts as the tunnel's resolver: the view of a tunnel's exit, for
clients that cannot choose their source address on loopback).

With --carry-egress DOOR=ADDR,... the registry also lists ADDR as DOOR's egress, and with
--carry-dns-inside ADDR,... ADDR also asks as the tunnel's resolver: for a client whose
tunnel leaves from ADDR and whose tunnel's resolver asks this server from ADDR (the lab's).

With --carry-answer ADDR the DNS server gives ADDR (IPv4) for the run's names instead of
127.0.0.1: for a client that reaches these listeners through a tunnel whose far end forwards
to this host's loopback; --carry-answer6 ADDR likewise the IPv6 one instead of ::1 (for a
client elsewhere, ::1 is its own loopback, not this host).

Routes (every listener):
  /v1/small               204, Content-Length 0, Cache-Control no-store
  /v1/bytes/N             N bytes, byte i being i mod 256, application/octet-stream
  /v1/egress              text/plain trace: h, ip (the client's address), visit_scheme,
                          http, the query's label, door and registry echoed, and egress:
                          "match" when the client's address is one the registry lists
                          for the door, "mismatch" when it lists others, "unknown" when
                          it does not know the door
  /v1/leak                {"label", "seen", "outside", "verdict", and the query's
                          "resolverSet", "registry" and "dnsMode" echoed}: seen when the
                          DNS server was asked for <label>.leak.example.net, outside when
                          a resolver not listed by the registry as the tunnel's asked it
The query member "fault" changes an answer: on /v1/small "429", "404", "200" (a 200 with
a body), "200-after" (204 first, then 200 on the same path); on /v1/bytes "short" (one byte
less, the length header saying so), "flip" (one byte changed), "long" (one byte more).
"""

import datetime
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

NAMES = ("probe.example.net", "v4.example.net", "v6.example.net", "leak.example.net", "check.example.net")
ZONE = "leak.example.net"

# registry -> door -> the client addresses its traffic leaves from
EGRESS = {"egressreg:0123456789abcdef": {"door-lo": ("127.0.0.1", "::1"), "door-far": ("192.0.2.1", "2001:db8::1")}}
# registry -> the addresses the tunnel's resolver asks from; any other asker is outside
DNS_INSIDE = {"dnsreg:0123456789abcdef": ("127.0.0.3",)}

LOCK = threading.Lock()
ANSWER = [bytes([127, 0, 0, 1]), bytes(15) + b"\x01"]  # the A and AAAA records for the run's names
ASKED = {}  # label -> set of asking addresses ("inside" for the inside port)
COUNTS = {}  # path with query -> requests seen


def serve():
    return sys.modules["__main__"]


def query(h):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(h.path).query)


def one(q, key):
    v = q.get(key)
    return v[0] if v else None


def client_addr(h):
    a = ipaddress.ip_address(h.client_address[0])
    if a.version == 6 and a.ipv4_mapped:
        a = a.ipv4_mapped
    return str(a)


def route_small(h, body):
    fault = one(query(h), "fault")
    with LOCK:
        COUNTS[h.path] = COUNTS.get(h.path, 0) + 1
        n = COUNTS[h.path]
    send = serve().send
    if fault == "429":
        return send(h, 429, b"slow down\n")
    if fault == "404":
        return send(h, 404, b"not here\n")
    if fault == "200" or (fault == "200-after" and n > 1):
        return send(h, 200, b"", {"Cache-Control": "no-store"})
    h.send_response(204)
    h.send_header("Content-Length", "0")
    h.send_header("Cache-Control", "no-store")
    h.end_headers()


def exact(n):
    return (bytes(range(256)) * (n // 256 + 1))[:n]


def route_bytes(h, body, rest):
    try:
        n = int(rest)
    except ValueError:
        return serve().send(h, 404, b"no such size\n")
    if n < 1 or n > 1048576:
        return serve().send(h, 404, b"no such size\n")
    data = bytearray(exact(n))
    fault = one(query(h), "fault")
    if fault == "short":
        data = data[:-1]
    elif fault == "flip":
        data[n // 2] ^= 0x01
    elif fault == "long":
        data.append(0)
    serve().send(h, 200, bytes(data), {"Content-Type": "application/octet-stream", "Cache-Control": "no-store"})


def route_egress(h, body):
    q = query(h)
    label, door, registry = one(q, "label") or "", one(q, "door") or "", one(q, "registry") or ""
    ip = client_addr(h)
    doors = EGRESS.get(registry, {})
    if door not in doors:
        word = "unknown"
    else:
        word = "match" if ip in doors[door] else "mismatch"
    host = h.headers.get("Host", "")
    lines = ["h=" + host, "ip=" + ip, "visit_scheme=https", "http=http/1.1", "label=" + label, "door=" + door,
             "registry=" + registry, "egress=" + word]
    serve().send(h, 200, ("\n".join(lines) + "\n").encode(),
                 {"Content-Type": "text/plain", "Cache-Control": "no-store"})


def route_leak(h, body):
    q = query(h)
    label = one(q, "label") or ""
    registry = one(q, "registry")
    with LOCK:
        askers = set(ASKED.get(label, ()))
    inside = DNS_INSIDE.get(registry or "", ())
    seen = bool(askers)
    outside = any(a != "inside" and a not in inside for a in askers)
    verdict = "UNKNOWN" if not seen else ("LEAK" if outside else "PASS")
    answer = {"label": label, "seen": seen, "outside": outside, "verdict": verdict}
    for key in ("resolverSet", "registry", "dnsMode"):
        if one(q, key) is not None:
            answer[key] = one(q, key)
    serve().send(h, 200, json.dumps(answer).encode(), {"Content-Type": "application/json", "Cache-Control": "no-store"})


ROUTES = {"/v1/small": route_small, "/v1/egress": route_egress, "/v1/leak": route_leak}
PREFIX_ROUTES = {"/v1/bytes/": route_bytes}


def add_arguments(ap):
    ap.add_argument("--carry", action="store_true",
                    help="open the full-carry run's listeners (a CA of this run signs them) and its DNS server")
    ap.add_argument("--carry-answer", default="127.0.0.1", metavar="ADDR",
                    help="the IPv4 address the DNS server gives for the run's names")
    ap.add_argument("--carry-answer6", default="::1", metavar="ADDR",
                    help="the IPv6 address the DNS server gives for the run's names")
    ap.add_argument("--carry-host", default="127.0.0.1", metavar="ADDR",
                    help="the address the IPv4 listeners bind")
    ap.add_argument("--carry-port", type=int, default=0, metavar="PORT",
                    help="the port of the \"carry\" listener (0: any free port)")
    ap.add_argument("--carry-egress", default="", metavar="DOOR=ADDR,...",
                    help="more egress addresses of the registry's doors")
    ap.add_argument("--carry-dns-inside", default="", metavar="ADDR,...",
                    help="more addresses the tunnel's resolver asks from")


# --- DNS ------------------------------------------------------------------------------------

def read_name(msg, off):
    labels = []
    while True:
        if off >= len(msg):
            return None, off
        n = msg[off]
        if n == 0:
            return labels, off + 1
        if n & 0xC0:
            return None, off
        labels.append(msg[off + 1:off + 1 + n].decode("ascii", "replace").lower())
        off += 1 + n


def dns_answer(msg, asker):
    """The answer to one query; asker is the source address, or "inside"."""
    if len(msg) < 12:
        return None
    qd = int.from_bytes(msg[4:6], "big")
    if msg[2] & 0x80 or qd != 1:
        return None
    labels, off = read_name(msg, 12)
    if labels is None or off + 4 > len(msg):
        return None
    qtype = int.from_bytes(msg[off:off + 2], "big")
    question = msg[12:off + 4]
    name = ".".join(labels)
    rcode, answers = 3, []
    if name.endswith("." + ZONE):
        with LOCK:
            ASKED.setdefault(labels[0], set()).add(asker)
        rcode = 0
        if qtype == 1:
            answers.append((1, ANSWER[0]))
    elif name in NAMES:
        rcode = 0
        if qtype == 1:
            answers.append((1, ANSWER[0]))
        elif qtype == 28:
            answers.append((28, ANSWER[1]))
    head = msg[0:2] + bytes([0x84 | (msg[2] & 0x01), rcode]) + b"\x00\x01" + len(answers).to_bytes(2, "big")
    head += b"\x00\x00\x00\x00"
    out = head + question
    for rtype, data in answers:
        out += b"\xc0\x0c" + rtype.to_bytes(2, "big") + b"\x00\x01" + (30).to_bytes(4, "big")
        out += len(data).to_bytes(2, "big") + data
    return out


class DNSHandler(socketserver.BaseRequestHandler):
    def handle(self):
        msg, sock = self.request
        asker = "inside" if getattr(self.server, "inside", False) else self.client_address[0]
        out = dns_answer(msg, asker)
        if out is not None:
            sock.sendto(out, self.client_address)


class DNSServer(socketserver.ThreadingMixIn, socketserver.UDPServer):
    daemon_threads = True


# --- listeners ------------------------------------------------------------------------------

def make_ca_and_leaf(work):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "testcp carry CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(n) for n in NAMES] + [x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                               x509.IPAddress(ipaddress.ip_address("::1"))]
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, NAMES[0])]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    ca_pem = ca.public_bytes(serialization.Encoding.PEM)
    chain = os.path.join(work, "carry-chain.pem")
    with open(chain, "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM) + ca_pem)
    key_path = os.path.join(work, "carry-key.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca_pem.decode(), chain, key_path


def start(rig):
    if not getattr(rig.args, "carry", False):
        return
    s = serve()
    ANSWER[0] = ipaddress.IPv4Address(rig.args.carry_answer).packed
    ANSWER[1] = ipaddress.IPv6Address(rig.args.carry_answer6).packed
    reg = EGRESS["egressreg:0123456789abcdef"]
    for pair in filter(None, rig.args.carry_egress.split(",")):
        door, addr = pair.split("=", 1)
        reg[door] = tuple(reg.get(door, ())) + (addr,)
    dns_reg = "dnsreg:0123456789abcdef"
    DNS_INSIDE[dns_reg] = DNS_INSIDE[dns_reg] + tuple(filter(None, rig.args.carry_dns_inside.split(",")))
    ca_pem, chain, key_path = make_ca_and_leaf(rig.work)
    ports = {}
    host4 = rig.args.carry_host
    listeners = [("carry", host4, (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)),
                 ("carry12", host4, (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)),
                 ("carry6", "::1", (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3))]
    for name, host, versions in listeners:
        cls = s.TLSServer
        if ":" in host:
            cls = type("TLSServer6", (s.TLSServer,), {"address_family": socket.AF_INET6})
        try:
            port = rig.args.carry_port if name == "carry" else 0
            srv = cls((host, port), s.make_context(chain, key_path, versions, ["http/1.1"]))
        except OSError:
            continue  # no IPv6 loopback here
        srv.scenario = name
        rig.servers.append(srv)
        ports[name] = srv.server_address[1]
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    dns = DNSServer(("127.0.0.1", 0), DNSHandler)
    dns_inside = DNSServer(("127.0.0.1", 0), DNSHandler)
    dns_inside.inside = True
    for d in (dns, dns_inside):
        threading.Thread(target=d.serve_forever, daemon=True).start()
    rig.info["carry"] = {"ca": ca_pem, "ports": ports, "dns": dns.server_address[1],
                         "dnsInside": dns_inside.server_address[1]}
