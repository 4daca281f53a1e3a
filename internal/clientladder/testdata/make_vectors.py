#!/usr/bin/env python3
# Writes vectors.tsv: the jitter unit and the three back-off schedules computed with
# hashlib alone, as an oracle independent of the C++ code.
#   python3 make_vectors.py > vectors.tsv
import hashlib, struct

def unit(label, n):
    d = hashlib.sha256(b"numir.recovery.v1\x00" + label.encode() + b"\x00" + struct.pack(">I", n & 0xFFFFFFFF)).digest()
    return (int.from_bytes(d[:8], "big") >> 11) * 2.0 ** -53

def jitter(base, u):
    return base + int(0.25 * base * u)

def cooldown(salt, key, n):
    base = 30000
    for _ in range(1, n):
        if base >= 300000: break
        base *= 2
    return jitter(min(base, 300000), unit(salt + "|" + key, n))

def delay(label, n):
    if n < 2: return 0
    base = 500
    for _ in range(2, n):
        if base >= 30000: break
        base *= 2
    return jitter(min(base, 30000), unit(label, n))

def dormant(label, n):
    return jitter([15000, 30000, 60000, 120000][max(0, min(3, n - 3))], unit(label + "|dormant", n))

print("# kind\tlabel or salt\tkey\tn\tvalue (unit as a Python float repr)")
for label in ["", "door-health", "salt-\u00e9", "x" * 70]:
    for n in [0, 1, 2, 3, 7, 255, 65536, -1, 2**32 + 5]:
        print(f"unit\t{label}\t-\t{n}\t{unit(label, n)!r}")
for salt, key in [("s1", "node-a/udp@1.2.3.4:443"), ("s2", "node-a/udp@1.2.3.4:443"), ("", "n/t@e")]:
    for n in range(1, 8):
        print(f"cooldown\t{salt}\t{key}\t{n}\t{cooldown(salt, key, n)}")
for label in ["machine-salt", "other"]:
    for n in range(0, 11):
        print(f"delay\t{label}\t-\t{n}\t{delay(label, n)}")
        print(f"dormant\t{label}\t-\t{n}\t{dormant(label, n)}")
