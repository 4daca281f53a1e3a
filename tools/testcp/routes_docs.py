"""Directory documents for the client's tests: the signed server catalogue, padded to a
size the listener's scenario names, and the signed split-policy overlay with its ETag
rule (If-None-Match with the revision in double quotes answers 304).

The signing keys are the test keys of the client's suite: Ed25519 seeds of 32 equal bytes
(7 for the configuration trust store's "k-config", 11 for the policy key).
"""

import base64
import datetime
import hashlib
import json
import ssl

from cryptography.hazmat.primitives.asymmetric import ed25519

TLS13 = (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3)

# One door per catalogue answer: the size of the whole answer, or a status.
CATALOGUE_ANSWERS = {
    "docs-catalogue-exact": ("size", 196608),
    "docs-catalogue-over": ("size", 196609),
    "docs-catalogue-plain": ("size", 0),
    "docs-catalogue-absent": ("status", 404),
}
SCENARIOS = {name: (TLS13, ["http/1.1"], None) for name in CATALOGUE_ANSWERS}

CONFIG_KEY = ("k-config", bytes([7]) * 32)
POLICY_KEY = ("k-policy-2026-08-a", bytes([11]) * 32)
POLICY_REV = "2026.11.5"


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def sign(key, payload, at):
    """A detached signature document over the payload."""
    key_id, seed = key
    sk = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    doc = {
        "schemaVersion": 1,
        "kind": "numir.signature",
        "alg": "ed25519",
        "keyId": key_id,
        "digest": "sha256:" + hashlib.sha256(payload).hexdigest(),
        "sig": base64.b64encode(sk.sign(payload)).decode(),
        "signedAt": stamp(at),
    }
    return json.dumps(doc, separators=(",", ":")).encode()


def send(h, status, body=b"", headers=None):
    h.send_response(status)
    for k, v in (headers or {}).items():
        h.send_header(k, v)
    if status != 304:
        h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    if status != 304:
        h.wfile.write(body)


def route_catalogue(h, body):
    kind, value = CATALOGUE_ANSWERS.get(h.server.scenario, ("status", 404))
    if kind == "status":
        return send(h, value, b"not served here\n")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    place = "DE\0Frankfurt"
    cat = {
        "schemaVersion": 2,
        "kind": "numir.servers",
        "revision": 41,
        "issuedAt": stamp(now - datetime.timedelta(hours=1)),
        "expiresAt": stamp(now + datetime.timedelta(hours=23)),
        "locations": [{"id": public_id(place), "country": "DE", "city": "Frankfurt", "nodes": ["n-de-1"],
                       "available": True}],
    }
    text = json.dumps(cat, separators=(",", ":")).encode()
    sig = sign(CONFIG_KEY, text, now - datetime.timedelta(hours=1))
    answer = b'{"catalogue":"%s","signature":"%s"' % (base64.b64encode(text), base64.b64encode(sig))
    if value > len(answer) + 1:
        answer += b" " * (value - len(answer) - 1)
    send(h, 200, answer + b"}", {"Content-Type": "application/json"})


def public_id(place):
    import hmac
    mac = hmac.new(b"numir.serverdir.public-id.v1", b"numir.serverdir.v1\0" + place.encode(), hashlib.sha256).digest()
    return "loc_" + base64.b32encode(mac[:8]).decode().rstrip("=").lower()


def overlay():
    body = "77.88.0.0/18\n5.255.255.0/24"
    head = "# numir-overlay rev=%s sha256=%s\n" % (POLICY_REV, hashlib.sha256(body.encode()).hexdigest())
    return (head + body + "\n").encode()


def route_split(h, body):
    if h.headers.get("If-None-Match") == '"%s"' % POLICY_REV:
        return send(h, 304)
    send(h, 200, overlay(), {"Content-Type": "text/plain"})


def route_split_sig(h, body):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    send(h, 200, sign(POLICY_KEY, overlay(), now - datetime.timedelta(minutes=5)), {"Content-Type": "application/json"})


ROUTES = {
    "/v1/servers/catalogue": route_catalogue,
    "/v1/policy/split": route_split,
    "/v1/policy/split.sig": route_split_sig,
}
