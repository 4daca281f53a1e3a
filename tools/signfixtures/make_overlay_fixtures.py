#!/usr/bin/env python3
"""Independent signer for the routing-overlay test fixtures.

Writes a trust store, overlay artifacts with their header digests and detached signature
documents made with python3-cryptography under internal/rupolicy/testdata. The digest of
the body is computed here from the artifact rules, not by the C++ code under test. Seeds
are fixed and Ed25519 is deterministic, so rerunning reproduces the committed files.

Needs: python3-cryptography.
"""

import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.normpath(os.path.join(HERE, "..", "..", "internal", "rupolicy", "testdata"))


def private(name):
    return Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"numir overlay key " + name.encode()).digest())


def public_b64(name):
    raw = private(name).public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def write(name, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def body_of(lines):
    """Non-comment lines, trailing CRs dropped, joined with LF, trimmed."""
    kept = [l.rstrip("\r") for l in lines if not l.lstrip(" \t").startswith("#")]
    return "\n".join(kept).strip()


def artifact(head_tokens, comments, body_lines, eol="\n"):
    body = body_of(body_lines)
    digest = hashlib.sha256(body.encode()).hexdigest()
    head = "# numir-overlay " + " ".join(t.replace("{sha}", digest) for t in head_tokens)
    return eol.join([head] + comments + body_lines) + eol


def signature(kid, payload, signed_at):
    doc = {
        "schemaVersion": 1,
        "kind": "numir.signature",
        "alg": "ed25519",
        "keyId": kid,
        "digest": "sha256:" + hashlib.sha256(payload).hexdigest(),
        "sig": base64.b64encode(private(kid).sign(payload)).decode(),
        "signedAt": signed_at,
    }
    return json.dumps(doc, indent=2) + "\n"


def main():
    store = {
        "schemaVersion": 1,
        "kind": "numir.truststore",
        "version": 3,
        "updatedAt": "2026-06-01T00:00:00Z",
        "keys": [
            {"keyId": "k-overlay", "alg": "ed25519", "publicKey": public_b64("k-overlay"), "status": "active",
             "notBefore": "2026-01-01T00:00:00Z"},
            {"keyId": "k-overlay-next", "alg": "ed25519", "publicKey": public_b64("k-overlay-next"),
             "status": "next"},
            {"keyId": "k-overlay-old", "alg": "ed25519", "publicKey": public_b64("k-overlay-old"),
             "status": "revoked"},
        ],
    }
    write("store.json", json.dumps(store, indent=2) + "\n")

    tokens = ["prev=2026.06.0", "rev=2026.06.1", "sha256={sha}", "schema=2", "rollout=25",
              "generated=2026-06-20T09:30:00.5+03:00", "expires=2026-07-20T09:30:00Z", "key=k-overlay"]
    comments = ["# Russian services routed direct", "   # an indented comment"]
    body = ["77.88.0.0/18  # search", "", "87.250.224.0/19", "5.255.192.0/18\t# portal", "2a02:6b8::/32"]
    good = artifact(tokens, comments, body).encode()
    write("overlay.txt", good)
    write("overlay.txt.sig", signature("k-overlay", good, "2026-06-20T10:00:00Z"))
    write("overlay.revoked.sig", signature("k-overlay-old", good, "2026-06-20T10:00:00Z"))
    write("overlay.stranger.sig", signature("k-stranger", good, "2026-06-20T10:00:00Z"))

    crlf = artifact(tokens, comments, body, eol="\r\n").encode()
    write("overlay-crlf.txt", crlf)
    write("overlay-crlf.txt.sig", signature("k-overlay", crlf, "2026-06-20T10:00:00Z"))

    # The same header and digest with one byte more in a comment: the signature no longer
    # covers these bytes, though the header digest still matches.
    tampered = good.replace(b"# Russian services", b"# Russian  services")
    write("overlay-tampered.txt", tampered)

    # A signature document whose digest is right but whose signature is over other bytes.
    forged = json.loads(signature("k-overlay", good, "2026-06-20T10:00:00Z"))
    forged["sig"] = base64.b64encode(private("k-overlay").sign(b"other bytes")).decode()
    write("overlay.forged.sig", json.dumps(forged, indent=2) + "\n")


if __name__ == "__main__":
    main()
