"""A rig of doors: --doors N opens N more listeners, one per door, spread over two /24s of
loopback (127.0.0.x and 127.0.1.x, so the client sees two failure domains), each with its
own controls:

  mode        "ok" (answers), "busy" (429 with a Retry-After), "stall" (sends the headers
              and a few bytes, then nothing), "silent" (accepts, never speaks TLS), "close"
              (closes at accept), "reset" (resets at accept)
  retryAfter  for "busy": {"form": "seconds"|"huge"|"imf"|"rfc850"|"asctime", "in": S}
              (S seconds after the rig's Now), or the header's text as a string
  reason      for "busy": the reason code in the answer's body ("rate-limited")
  dateSkew    seconds added to the rig's Now in the Date header
  bodySkew    seconds added to it in the challenge's serverTime (dateSkew when absent)
  delayMs     a pause before the TLS handshake
  cert        "valid", "expired" or "notyet" (the certificate's window; same key, same pin)

The rig's Now is the host's clock unless set. Controls are set by POST /admin/door on any
listener ({"id": "rig-0", ...controls}, {"id": "*", ...} for every door, {"reset": true} to
put every door back to "ok" with no skew (the rig's Now stays), {"now": "<RFC 3339>"|null}
for the rig's Now, null following the host's clock again),
or from a scenario file (--door-scenario: {"now": ..., "doors": [{"id": ..., ...}]}).
GET /admin/door answers the doors' state.

The door list (id, addr, port, pin, domain) goes into the port file's info as "doors", and
a bootstrap bundle naming the doors (with a trust store of two keys made for this run, their
seeds in the work directory's trust-seeds.json) as "bundle"; --state DIR also writes it to DIR/bootstrap.json, for NUMIR_BOOTSTRAP.
"""

import base64
import datetime
import email.utils
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

MODES = ("ok", "busy", "stall", "silent", "close", "reset")
RETRY_FORMS = ("seconds", "huge", "imf", "rfc850", "asctime")
CERTS = ("valid", "expired", "notyet")


def serve():
    """The running serve.py (loaded as __main__)."""
    mod = sys.modules.get("__main__")
    if mod is None or not hasattr(mod, "Rig"):
        raise RuntimeError("routes_doors is loaded by serve.py")
    return mod


class DoorRig:
    def __init__(self):
        self.lock = threading.Lock()
        self.now = None  # seconds since the epoch; None follows the host's clock
        self.doors = {}  # id -> Door
        self.rig = None

    def clock(self):
        with self.lock:
            return self.now if self.now is not None else time.time()


class Door:
    def __init__(self, door_id, srv, domain):
        self.id, self.srv, self.domain = door_id, srv, domain
        self.reset()

    def reset(self):
        self.mode = "ok"
        self.retry_after = {"form": "seconds", "in": 60}
        self.reason = "rate-limited"
        self.date_skew = 0
        self.body_skew = None
        self.delay_ms = 0
        self.cert = "valid"

    def state(self):
        return {
            "id": self.id, "addr": self.srv.server_address[0], "port": self.srv.server_address[1],
            "mode": self.mode, "retryAfter": self.retry_after, "reason": self.reason, "dateSkew": self.date_skew,
            "bodySkew": self.body_skew, "delayMs": self.delay_ms, "cert": self.cert, "domain": self.domain,
        }


RIG = DoorRig()


def parse_now(v):
    if v is None:
        return None
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return float(v)
    if isinstance(v, str):
        return datetime.datetime.fromisoformat(v.replace("Z", "+00:00")).timestamp()
    raise ValueError("now: an RFC 3339 text, Unix seconds or null")


def retry_after_text(value, now):
    if isinstance(value, str):
        return value
    form, secs = value.get("form", "seconds"), int(value.get("in", 0))
    if form == "seconds":
        return str(secs)
    if form == "huge":
        return "9" * 30
    t = datetime.datetime.fromtimestamp(int(now) + secs, datetime.timezone.utc)
    if form == "imf":
        return email.utils.format_datetime(t, usegmt=True)
    if form == "rfc850":
        return t.strftime("%A, %d-%b-%y %H:%M:%S GMT")
    if form == "asctime":
        return t.strftime("%a %b ") + ("%2d" % t.day) + t.strftime(" %H:%M:%S %Y")
    raise ValueError("retryAfter form: one of " + ", ".join(RETRY_FORMS))


def set_cert(door, window):
    s = serve()
    rig = RIG.rig
    cert, _start, _end = s.make_cert(rig.key, None if window == "valid" else window)
    path = os.path.join(rig.work, "%s-%s.pem" % (door.id, window))
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    door.srv.ctx = s.make_context(path, rig.key_path, (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), ["http/1.1"])
    door.cert = window


def apply(door, ctl):
    """Checks every control first, so a bad request changes nothing."""
    mode = ctl.get("mode", door.mode)
    if mode not in MODES:
        raise ValueError("mode: one of " + ", ".join(MODES))
    retry = ctl.get("retryAfter", door.retry_after)
    retry_after_text(retry, 0)
    cert = ctl.get("cert", door.cert)
    if cert not in CERTS:
        raise ValueError("cert: one of " + ", ".join(CERTS))
    date_skew = int(ctl.get("dateSkew", door.date_skew))
    body_skew = ctl.get("bodySkew", door.body_skew)
    body_skew = None if body_skew is None else int(body_skew)
    delay = int(ctl.get("delayMs", door.delay_ms))
    reason = str(ctl.get("reason", door.reason))
    door.mode, door.retry_after, door.reason = mode, retry, reason
    door.date_skew, door.body_skew, door.delay_ms = date_skew, body_skew, delay
    if cert != door.cert:
        set_cert(door, cert)


def control(body):
    """Applies one admin request; returns the doors' state."""
    req = json.loads(body or b"{}")
    if not isinstance(req, dict):
        raise ValueError("a JSON object")
    if req.get("reset"):
        for d in RIG.doors.values():
            cert = d.cert
            d.reset()
            if cert != "valid":
                set_cert(d, "valid")
    if "now" in req:
        now = parse_now(req["now"])
        with RIG.lock:
            RIG.now = now
    ctl = {k: v for k, v in req.items() if k not in ("id", "reset", "now")}
    if "id" in req:
        ids = list(RIG.doors) if req["id"] == "*" else [req["id"]]
        for i in ids:
            if i not in RIG.doors:
                raise ValueError("no door " + str(i))
        for i in ids:
            apply(RIG.doors[i], ctl)
    elif ctl:
        raise ValueError("controls need an id")
    return {"now": RIG.now, "doors": [d.state() for d in RIG.doors.values()]}


def route_admin_door(h, body):
    s = serve()
    try:
        if h.command == "GET":
            out = {"now": RIG.now, "doors": [d.state() for d in RIG.doors.values()]}
        else:
            out = control(body)
    except (ValueError, TypeError, KeyError) as e:
        return s.send(h, 400, (str(e) + "\n").encode())
    s.send(h, 200, json.dumps(out).encode(), {"Content-Type": "application/json"})


ROUTES = {"/admin/door": route_admin_door}


def door_handler(base_handler):
    s = serve()

    class DoorHandler(base_handler):
        def date_time_string(self, timestamp=None):
            if timestamp is None:
                timestamp = RIG.clock() + self.server.testcp_door.date_skew
            return email.utils.formatdate(timestamp, usegmt=True)

        def handle_any(self):
            door = self.server.testcp_door
            path = self.path.split("?", 1)[0]
            if path.startswith("/admin/"):
                return base_handler.handle_any(self)
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            if door.mode == "busy":
                text = retry_after_text(door.retry_after, RIG.clock())
                body = json.dumps({"reason": door.reason, "message": "the issuer is busy"}).encode()
                return s.send(self, 429, body, {"Content-Type": "application/json", "Retry-After": text})
            if door.mode == "stall":
                return s.route_stall(self, b"")
            if path == "/v1/clientgen/challenge":
                skew = door.date_skew if door.body_skew is None else door.body_skew
                t = datetime.datetime.fromtimestamp(RIG.clock() + skew, datetime.timezone.utc)
                answer = {"nonce": base64.b64encode(os.urandom(16)).decode(),
                          "serverTime": t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")}
                return s.send(self, 200, json.dumps(answer).encode(), {"Content-Type": "application/json"})
            fn = s.ROUTES.get(path)
            if fn is None:
                return s.send(self, 404, b"no such route\n")
            return fn(self, b"")

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    return DoorHandler


def door_accept(srv, request, client_address):
    """The door's connection before TLS: its mode may end it here."""
    door = srv.testcp_door
    if door.mode == "close":
        request.close()
        return
    if door.mode == "reset":
        request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        request.close()
        return
    if door.mode == "silent":
        request.settimeout(30)
        try:
            while request.recv(1024):
                pass
        except OSError:
            pass
        return
    if door.delay_ms > 0:
        time.sleep(door.delay_ms / 1000.0)
    type(srv).finish_request(srv, request, client_address)


def door_addresses(n):
    """Door i on 127.0.(i % 2).(10 + i // 2): the two /24s alternate."""
    return ["127.0.%d.%d" % (i % 2, 10 + i // 2) for i in range(n)]


def add_arguments(ap):
    ap.add_argument("--doors", type=int, default=0, metavar="N",
                    help="open N door listeners over 127.0.0.x and 127.0.1.x, with controls at /admin/door")
    ap.add_argument("--door-scenario", metavar="FILE",
                    help='JSON with the doors\' first controls: {"now": ..., "doors": [{"id": "rig-0", ...}]}')


def trust_store():
    """A store of two keys made for this run (a store must keep an active and a next one);
    returns it and the seeds, by key id."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    keys, seeds = [], {}
    for key_id, status in (("testcp-active", "active"), ("testcp-next", "next")):
        key = ed25519.Ed25519PrivateKey.generate()
        pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        keys.append({"keyId": key_id, "alg": "ed25519", "publicKey": base64.b64encode(pub).decode(), "status": status})
        seeds[key_id] = base64.b64encode(key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                                           serialization.NoEncryption())).decode()
    store = {"schemaVersion": 1, "kind": "numir.truststore", "version": 1,
             "updatedAt": now.strftime("%Y-%m-%dT%H:%M:%SZ"), "keys": keys}
    return store, seeds


def start(rig):
    n = rig.args.doors
    if n <= 0:
        return
    if n > 200:
        raise SystemExit("--doors: at most 200")
    RIG.rig = rig
    base_handler = rig.servers[0].RequestHandlerClass if rig.servers else serve().Handler
    handler = door_handler(base_handler)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    not_before = (now - datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    not_after = (now + datetime.timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ")
    listed = []
    for i, addr in enumerate(door_addresses(n)):
        door_id = "rig-%d" % i
        try:
            srv = rig.listen(door_id, host=addr)
        except OSError as e:
            raise SystemExit("testcp: cannot listen on %s (all of 127/8 should reach loopback): %s" % (addr, e))
        srv.RequestHandlerClass = handler
        door = Door(door_id, srv, addr.rsplit(".", 1)[0] + ".0/24")
        srv.testcp_door = door
        srv.finish_request = (lambda s: lambda request, client: door_accept(s, request, client))(srv)
        RIG.doors[door_id] = door
        listed.append({"id": door_id, "addr": addr, "port": srv.server_address[1], "pin": rig.info["pin"],
                       "domain": door.domain})
    if rig.args.door_scenario:
        with open(rig.args.door_scenario) as f:
            plan = json.load(f)
        if "now" in plan:
            control(json.dumps({"now": plan["now"]}).encode())
        for ctl in plan.get("doors", []):
            control(json.dumps(ctl).encode())
    store, seeds = trust_store()
    seed_path = os.path.join(rig.work, "trust-seeds.json")
    with open(os.open(seed_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(seeds, f)
    bundle = {
        "doors": [{"id": d["id"], "roles": ["issuer", "fleet", "enrolment"], "family": "v4", "addr": d["addr"],
                   "port": d["port"], "proto": "tcp", "tlsPin": d["pin"], "notBefore": not_before,
                   "notAfter": not_after, "comment": "testcp " + d["domain"]} for d in listed],
        "trust": store,
    }
    rig.info["doors"] = listed
    rig.info["bundle"] = bundle
    if rig.args.state:
        os.makedirs(rig.args.state, mode=0o700, exist_ok=True)
        path = os.path.join(rig.args.state, "bootstrap.json")
        tmp = path + ".tmp-%d" % os.getpid()
        with open(tmp, "w") as f:
            json.dump(bundle, f, indent=2)
            f.write("\n")
        os.replace(tmp, path)
        rig.info["bootstrap"] = path
