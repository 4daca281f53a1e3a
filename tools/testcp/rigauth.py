"""What the signed-request doors of the test control plane share (routes_paths.py,
routes_accept.py): the devices they know, the canonical form a device signs, detached
signature documents, and a challenge that remembers the nonces each listener handed out.
"""

import base64
import datetime
import hashlib
import json
import os
import sys
import threading
import time

from cryptography.hazmat.primitives.asymmetric import ed25519

LOCK = threading.Lock()
DEVICES = {}  # client id -> device public key (standard base64)


def serve():
    return sys.modules.get("__main__")


def stamp(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def canonical(obj):
    # Compact, members in name order, with the reference encoder's escapes.
    text = json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(a, b)
    return text.encode()


def signed_by(body, public_b64):
    """The request object without "sig" when "sig" verifies under the key, else None."""
    try:
        obj = json.loads(body)
        sig = base64.b64decode(obj.pop("sig"), validate=True)
        key = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(public_b64, validate=True))
        key.verify(sig, canonical(obj))
        return obj
    except Exception:
        return None


def device_request(body):
    """(request, why): the request when it comes from a registered device and verifies."""
    try:
        client_id = json.loads(body).get("clientId", "")
    except Exception:
        return None, "not-json"
    with LOCK:
        public = DEVICES.get(client_id)
    if public is None:
        return None, "unknown-device"
    req = signed_by(body, public)
    if req is None:
        return None, "bad-signature"
    return req, ""


def detached(key_id, seed, payload, at=None):
    """A detached signature document (kind "numir.signature") over the payload."""
    sk = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    doc = {
        "schemaVersion": 1, "kind": "numir.signature", "alg": "ed25519", "keyId": key_id,
        "digest": "sha256:" + hashlib.sha256(payload).hexdigest(),
        "sig": base64.b64encode(sk.sign(payload)).decode(), "signedAt": stamp(at or now()),
    }
    return json.dumps(doc, separators=(",", ":")).encode()


def send_json(h, status, obj, headers=None):
    hdrs = {"Content-Type": "application/json"}
    hdrs.update(headers or {})
    serve().send(h, status, json.dumps(obj, separators=(",", ":")).encode(), hdrs)


def control_body(body):
    try:
        v = json.loads(body or b"{}")
        return v if isinstance(v, dict) else {}
    except ValueError:
        return {}


class Door:
    """One listener's controls and the nonces it handed out."""

    def __init__(self, name, defaults):
        self.name, self.defaults = name, dict(defaults)
        self.controls = dict(defaults)
        self.nonces = set()
        self.log = []

    def set(self, ctl):
        with LOCK:
            if ctl.pop("reset", False):
                self.controls = dict(self.defaults)
                self.log = []
            for k, v in ctl.items():
                if k not in self.defaults:
                    raise KeyError(k)
                self.controls[k] = v

    def get(self, key):
        with LOCK:
            return self.controls[key]

    def take_nonce(self, nonce):
        with LOCK:
            fresh = nonce in self.nonces
            self.nonces.discard(nonce)
            return fresh

    def note(self, entry):
        with LOCK:
            self.log.append(entry)

    def challenge(self, h, body):
        """POST /v1/clientgen/challenge; control "challenge": "ok", "empty" or a status."""
        how = self.get("challenge")
        self.note({"path": "/v1/clientgen/challenge", "status": 200 if how in ("ok", "empty") else int(how)})
        if how not in ("ok", "empty"):
            return send_json(h, int(how), {"reason": "refused-by-testcp"})
        nonce = "" if how == "empty" else base64.b64encode(os.urandom(16)).decode()
        if nonce:
            with LOCK:
                self.nonces.add(nonce)
        t = datetime.datetime.fromtimestamp(time.time(), datetime.timezone.utc)
        send_json(h, 200, {"nonce": nonce, "serverTime": t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")})


def route_device(h, body):
    """POST /testcp/devices {"clientId", "deviceKeyPublic"}: a device these doors know."""
    d = control_body(body)
    if not d.get("clientId") or not d.get("deviceKeyPublic"):
        return serve().send(h, 400, b"clientId and deviceKeyPublic are needed\n")
    with LOCK:
        DEVICES[d["clientId"]] = d["deviceKeyPublic"]
    send_json(h, 200, {"ok": True})


def stall(h, seconds):
    """Holds the connection silent for the seconds, then closes it without an answer."""
    serve().hold(h, seconds)
