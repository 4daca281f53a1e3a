#!/usr/bin/env python3
"""Writes covers.txt: random small sets of IPv4 prefixes (host bits kept) and whether
Python's ipaddress finds that together they cover the whole IPv4 space.

    python3 covers.py > covers.txt
"""
import ipaddress
import random

rng = random.Random(20261217)
print("# prefixes (comma-separated)\tcovers the IPv4 space; python3 ipaddress.collapse_addresses")
for _ in range(400):
    n = rng.randint(1, 7)
    items = []
    for _ in range(n):
        bits = rng.choice([0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 5, 8])
        addr = ipaddress.IPv4Address(rng.getrandbits(32))
        items.append(f"{addr}/{bits}")
    nets = [ipaddress.ip_network(p, strict=False) for p in items]
    whole = list(ipaddress.collapse_addresses(nets)) == [ipaddress.ip_network("0.0.0.0/0")]
    print(",".join(items) + "\t" + ("true" if whole else "false"))
