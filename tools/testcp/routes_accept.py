"""Full-carry acceptance doors for the client's tests: listeners "accept-a" and "accept-b"
answering POST /v1/fullcarry/acceptance with {"document", "signature"} in standard base64.

The request must come from a device registered with POST /testcp/devices {"clientId",
"deviceKeyPublic"} and verify under its key, carry a nonce this listener's challenge handed
out (once), and be an acceptance request: "op" "numir.fullcarry.acceptance.request",
"schemaVersion" 1, "capabilities" holding "fullcarry.v1" and a "tunnelDocument". Otherwise
401 {"reason": "unknown-device" | "bad-signature"} or 400 {"reason": "stale-nonce" |
"not-an-acceptance-request"}.

The document (kind "numir.fullcarry.acceptance", schemaVersion 1) accepts the request's
client id, nonce and tunnel document for a check suite whose endpoints are the suite's
fixed test names; its detached signature is made with the test configuration key (Ed25519
seed of 32 bytes 7, key id "k-config").

Controls, per listener, by POST /testcp/accept/control {"door": "accept-a", ...} (a missing
key keeps its value; "reset": true restores the defaults and clears the log):
  challenge  "ok", "empty" (no nonce) or a status to answer the challenge with
  status     the acceptance answer's status (200)
  stall      seconds the acceptance request is held silent, then closed
  nonce      "" (the request's) or another nonce to accept
  revision   0 (the request's) or another tunnel revision to accept
  life       seconds from notBefore to expiresAt (600)
  issuedAgo  seconds before now the document was issued (0)
  signer     "config" or "other" (a key no trust store holds)
  document   "ok", "not-base64" or "tampered" (a byte changed after signing)
POST /testcp/accept/log {"door": ...} gives what that listener received, in order: each
challenge and request with "path", "request" (without "sig") and "status".
"""

import base64
import datetime
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rigauth  # noqa: E402  (beside this file)

LISTENERS = ("accept-a", "accept-b")
CONFIG_KEY = ("k-config", bytes([7]) * 32)
OTHER_KEY = ("k-config", bytes([77]) * 32)
DEFAULTS = {"challenge": "ok", "status": 200, "stall": 0, "nonce": "", "revision": 0, "life": 600,
            "issuedAgo": 0, "signer": "config", "document": "ok"}
DOORS = {}


def exact_digest(n):
    return hashlib.sha256((bytes(range(256)) * (n // 256 + 1))[:n]).hexdigest()


def suite():
    def ep(url, kind, **more):
        e = {"url": url, "kind": kind}
        e.update(more)
        return e

    octet = "application/octet-stream"
    return {
        "version": 1, "status": "DEPLOYED",
        "smallHttps": ep("https://probe.example.net/v1/small", "small"),
        "body64KiB": ep("https://probe.example.net/v1/bytes/65536", "exact_bytes", bytes=65536,
                        sha256=exact_digest(65536), contentType=octet),
        "body1MiB": ep("https://probe.example.net/v1/bytes/1048576", "exact_bytes", bytes=1048576,
                       sha256=exact_digest(1048576), contentType=octet),
        "dnsName": "check.example.net",
        "egressV4": ep("https://v4.example.net/v1/egress", "trace"),
        "egressV6": ep("https://v6.example.net/v1/egress", "trace"),
        "egressRegistry": "egressreg:0123456789abcdef",
        "dnsLeak": {"zone": "leak.example.net", "verdict": ep("https://leak.example.net/v1/leak", "json")},
        "dnsRegistry": "dnsreg:0123456789abcdef",
        "recheckAfterMs": 60000,
    }


def suite_at(port):
    """The same suite with every target on port: the plane's own --carry targets."""
    s = suite()
    for e in (s["smallHttps"], s["body64KiB"], s["body1MiB"], s["egressV4"], s["egressV6"], s["dnsLeak"]["verdict"]):
        scheme, rest = e["url"].split("://", 1)
        host, path = rest.split("/", 1)
        e["url"] = "%s://%s:%d/%s" % (scheme, host, port, path)
    return s


def document_for(req, c, spec):
    """The acceptance document's payload for a checked request under a listener's controls."""
    td = req["tunnelDocument"]
    issued = rigauth.now() - datetime.timedelta(seconds=int(c["issuedAgo"]))
    doc = {
        "kind": "numir.fullcarry.acceptance", "schemaVersion": 1, "clientId": req["clientId"],
        "nonce": c["nonce"] or req["nonce"], "issuedAt": rigauth.stamp(issued), "notBefore": rigauth.stamp(issued),
        "expiresAt": rigauth.stamp(issued + datetime.timedelta(seconds=int(c["life"]))),
        "tunnelDocument": {"generation": td.get("generation"), "revision": c["revision"] or td.get("revision"),
                           "digest": td.get("digest")},
        "spec": spec,
    }
    return json.dumps(doc, separators=(",", ":")).encode()


def is_acceptance_request(req):
    caps = req.get("capabilities")
    td = req.get("tunnelDocument")
    return (req.get("op") == "numir.fullcarry.acceptance.request" and req.get("schemaVersion") == 1
            and isinstance(caps, list) and "fullcarry.v1" in caps and isinstance(td, dict)
            and isinstance(req.get("clientVersion"), str))


def route_accept(h, body, door):
    req, why = rigauth.device_request(body)
    if req is None:
        door.note({"path": "/v1/fullcarry/acceptance", "request": None, "status": 401, "why": why})
        return rigauth.send_json(h, 401, {"reason": why})
    if not door.take_nonce(req.get("nonce")):
        door.note({"path": "/v1/fullcarry/acceptance", "request": req, "status": 400, "why": "stale-nonce"})
        return rigauth.send_json(h, 400, {"reason": "stale-nonce"})
    if not is_acceptance_request(req):
        door.note({"path": "/v1/fullcarry/acceptance", "request": req, "status": 400, "why": "not-an-acceptance-request"})
        return rigauth.send_json(h, 400, {"reason": "not-an-acceptance-request"})
    with rigauth.LOCK:
        c = dict(door.controls)
    if c["stall"]:
        door.note({"path": "/v1/fullcarry/acceptance", "request": req, "status": 0})
        return rigauth.stall(h, c["stall"])
    if int(c["status"]) != 200:
        door.note({"path": "/v1/fullcarry/acceptance", "request": req, "status": int(c["status"])})
        return rigauth.send_json(h, int(c["status"]), {"reason": "refused-by-testcp"})
    payload = document_for(req, c, suite())
    key_id, seed = CONFIG_KEY if c["signer"] == "config" else OTHER_KEY
    sig = rigauth.detached(key_id, seed, payload)
    if c["document"] == "tampered":
        payload = payload.replace(b'"dnsName":"check.example.net"', b'"dnsName":"check.example.org"')
    text = "%%% not base64 %%%" if c["document"] == "not-base64" else base64.b64encode(payload).decode()
    door.note({"path": "/v1/fullcarry/acceptance", "request": req, "status": 200})
    rigauth.send_json(h, 200, {"document": text, "signature": base64.b64encode(sig).decode()})


def _door_named(h, body):
    ctl = rigauth.control_body(body)
    door = DOORS.get(ctl.pop("door", None))
    if door is None:
        rigauth.serve().send(h, 400, b"name an acceptance door of this control plane\n")
    return door, ctl


def route_control(h, body):
    door, ctl = _door_named(h, body)
    if door is None:
        return
    try:
        door.set(ctl)
    except KeyError as e:
        return rigauth.serve().send(h, 400, ("no control %s\n" % e).encode())
    rigauth.send_json(h, 200, door.controls)


def route_log(h, body):
    door, _ = _door_named(h, body)
    if door is None:
        return
    with rigauth.LOCK:
        log = list(door.log)
    rigauth.send_json(h, 200, {"requests": log})


ROUTES = {
    "/testcp/devices": rigauth.route_device,
    "/testcp/accept/control": route_control,
    "/testcp/accept/log": route_log,
}


def start(rig):
    for name in LISTENERS:
        door = rigauth.Door(name, DEFAULTS)
        DOORS[name] = door
        srv = rig.listen(name, host=rig.args.host)
        srv.routes = {
            "/v1/clientgen/challenge": door.challenge,
            "/v1/fullcarry/acceptance": lambda h, body, d=door: route_accept(h, body, d),
        }
        rig.info["ports"][name] = srv.server_address[1]
