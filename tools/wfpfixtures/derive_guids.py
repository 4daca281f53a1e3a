#!/usr/bin/env python3
"""Writes internal/windowswfp/testdata/derive_guid.tsv: the name-based keys of the firewall's
objects, computed here with hashlib and uuid alone, so the C++ derivation is checked against
code that shares nothing with it.

Each line: the name in hexadecimal, the key's text, its 16 bytes as the platform holds them in
memory (first three fields little-endian). Run from the repository root:
    python3 tools/wfpfixtures/derive_guids.py
"""
import hashlib
import os
import uuid

PREFIX = b"NUMIR-WFP\x00"


def derive(name: bytes) -> uuid.UUID:
    h = bytearray(hashlib.sha256(PREFIX + name).digest()[:16])
    h[6] = 0x80 | (h[6] & 0x0F)  # version 8: name-based, our own hash
    h[8] = 0x80 | (h[8] & 0x3F)  # RFC 4122 variant
    return uuid.UUID(bytes=bytes(h))


def names():
    yield b""
    yield b"provider"
    yield b"sublayer"
    yield b"boot-sublayer"
    yield b"filter:block-all/ALE_AUTH_CONNECT_V4"
    # One byte apart, at the end and at the start.
    yield b"filter:a"
    yield b"filter:b"
    yield b"ailter:a"
    # Bytes a text reader might mangle: a zero, a high byte, invalid UTF-8.
    yield b"a\x00b"
    yield b"\xff\xfe"
    yield "filter:permit/node/v6/fe80::1%eth0/udp/443/ALE_AUTH_CONNECT_V6".encode()
    # 4 KiB: more than one hash block, the first 4095 bytes shared with the next.
    yield bytes((i * 7 + 3) % 251 for i in range(4096))
    yield bytes((i * 7 + 3) % 251 for i in range(4095)) + b"\x00"


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = os.path.join(root, "internal", "windowswfp", "testdata", "derive_guid.tsv")
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write("# written by tools/wfpfixtures/derive_guids.py (hashlib, uuid)\n")
        f.write("# name-hex\tkey\tmemory-bytes\n")
        for n in names():
            u = derive(n)
            f.write("%s\t%s\t%s\n" % (n.hex(), str(u), u.bytes_le.hex()))


if __name__ == "__main__":
    main()
