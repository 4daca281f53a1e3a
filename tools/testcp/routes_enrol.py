"""Enrolment doors for the client's tests: three listeners ("enrol-a", "enrol-b", "enrol-c")
whose answers to /v1/clientgen/enrol each test scripts per door.

  POST /testcp/enrol/script {"port": P, "answers": [{"status": S, "body": ..., "headers": {...}}, ...]}
      queues answers for the door listening on port P (a body that is not text is sent as JSON);
  POST /testcp/enrol/log {"port": P}
      the enrol requests that door received, each with "sigOk": whether the request's "sig"
      verifies (python3-cryptography) under its "deviceKeyPublic";
  POST /testcp/enrol/reset {}
      forgets every script and log.

A door with no answer queued registers the device: the client id its key derives, node
"node-a", admitted, "peerReadyAfterSeconds" 30.
"""

import base64
import hashlib
import json
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

LISTENERS = ("enrol-a", "enrol-b", "enrol-c")
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

_lock = threading.Lock()
_scripts = {}  # port -> list of answers
_logs = {}  # port -> list of requests


def _send(h, status, body, headers=None):
    data = body if isinstance(body, bytes) else (body.encode() if isinstance(body, str) else json.dumps(body, separators=(",", ":")).encode())
    h.send_response(status)
    for k, v in (headers or {}).items():
        h.send_header(k, v)
    h.send_header("Content-Type", "application/json")
    h.send_header("Content-Length", str(len(data)))
    h.end_headers()
    h.wfile.write(data)


def client_id_for(public_text):
    digest = hashlib.sha256(b"numir.enrol.clientid.v1:" + public_text.strip().encode()).digest()
    n = int.from_bytes(digest[:10], "big")
    return "c_" + "".join(CROCKFORD[(n >> (75 - 5 * i)) & 31] for i in range(16))


def _canonical(obj):
    s = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s.encode()


def _sig_ok(req):
    try:
        unsigned = dict(req)
        sig = base64.b64decode(unsigned.pop("sig"), validate=True)
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(req["deviceKeyPublic"], validate=True))
        key.verify(sig, _canonical(unsigned))
        return True
    except (KeyError, ValueError, TypeError, InvalidSignature):
        return False


def route_enrol(h, body):
    port = h.server.server_address[1]
    try:
        req = json.loads(body or b"{}")
    except ValueError:
        req = {}
    with _lock:
        _logs.setdefault(port, []).append({"body": req, "sigOk": _sig_ok(req)})
        queue = _scripts.get(port) or []
        answer = queue.pop(0) if queue else None
    if answer is not None:
        return _send(h, answer.get("status", 200), answer.get("body", ""), answer.get("headers"))
    _send(h, 200, {"clientId": client_id_for(req.get("deviceKeyPublic", "")), "nodeId": "node-a",
                   "addresses": ["10.8.0.2/32"], "peerAdmitted": True, "peerReadyAfterSeconds": 30})


def _control(h, body):
    try:
        return json.loads(body or b"{}")
    except ValueError:
        return {}


def route_script(h, body):
    c = _control(h, body)
    with _lock:
        _scripts.setdefault(int(c.get("port", 0)), []).extend(c.get("answers", []))
    _send(h, 200, {"ok": True})


def route_log(h, body):
    c = _control(h, body)
    with _lock:
        got = list(_logs.get(int(c.get("port", 0)), []))
    _send(h, 200, {"requests": got})


def route_reset(h, body):
    with _lock:
        _scripts.clear()
        _logs.clear()
    _send(h, 200, {"ok": True})


ROUTES = {
    "/v1/clientgen/enrol": route_enrol,
    "/testcp/enrol/script": route_script,
    "/testcp/enrol/log": route_log,
    "/testcp/enrol/reset": route_reset,
}


def start(rig):
    for name in LISTENERS:
        srv = rig.listen(name, host=rig.args.host)
        rig.info["ports"][name] = srv.server_address[1]
