#!/usr/bin/env python3
"""Writes internal/fleetcred/testdata/tokens.tsv: fleet tokens computed with Python's own
hmac, hashlib and base64, so the C++ token code is checked against an independent oracle.

Usage: python3 tools/fleetcredfixtures/gen.py [OUT]
"""
import base64
import hashlib
import hmac
import os
import struct
import sys

LABEL = b"numir.fleet.cred/1"


def field(b: bytes) -> bytes:
    return struct.pack(">Q", len(b)) + b


def token(key: bytes, method: str, path: str, unix: int) -> str:
    window = int(unix / 300) if unix >= 0 else -((-unix) // 300)  # truncated toward zero
    msg = field(LABEL) + field(method.upper().encode()) + field(path.encode()) + field(str(window).encode())
    mac = hmac.new(key, msg, hashlib.sha256).digest()[:16]
    return "Bearer " + base64.urlsafe_b64encode(mac).decode().rstrip("=")


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "internal", "fleetcred", "testdata", "tokens.tsv")
    key_a = bytes(range(32))
    key_b = hashlib.sha256(b"second fleet key").digest()
    keys = {
        "hex-lower": key_a.hex(),
        "hex-upper": key_a.hex().upper(),
        "std": base64.b64encode(key_b).decode(),
        "raw-std": base64.b64encode(key_b).decode().rstrip("="),
        "url": base64.urlsafe_b64encode(key_b).decode(),
        "raw-url": base64.urlsafe_b64encode(key_b).decode().rstrip("="),
        "spaced": "  \t" + base64.b64encode(key_a).decode() + "\n",
    }
    values = {"hex-lower": key_a, "hex-upper": key_a, "std": key_b, "raw-std": key_b, "url": key_b,
              "raw-url": key_b, "spaced": key_a}
    requests = [
        ("GET", "/v1/fleet/doors", 600),
        ("get", "/v1/fleet/doors", 899),
        ("GET", "/v1/fleet/doors", 900),
        ("GET", "/v1/fleet/document", 1767225600),
        ("POST", "/v1/door/health", 1767225899),
        ("GET", "/v1/fleet/doors", 0),
        ("GET", "/v1/fleet/doors", -1),
        ("GET", "/v1/fleet/doors", -301),
    ]
    with open(out, "w") as f:
        f.write("# name\tkey text (escaped: \\t \\n)\tkey hex\tmethod\tpath\tunix\ttoken\n")
        for name, text in keys.items():
            esc = text.replace("\t", "\\t").replace("\n", "\\n")
            for method, path, unix in requests:
                f.write("\t".join([name, esc, values[name].hex(), method, path, str(unix),
                                   token(values[name], method, path, unix)]) + "\n")


if __name__ == "__main__":
    main()
