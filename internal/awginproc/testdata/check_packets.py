#!/usr/bin/env python3
# Reads reply packets as hexadecimal lines ("4 <hex>" or "6 <hex>") and checks each one with
# scapy, an IP and UDP decoder we did not write: the IP header checksum (IPv4) and the UDP
# checksum must equal what scapy computes when it rebuilds the packet, and the lengths must
# agree with the bytes. Prints "ok N" on success, the first fault otherwise (exit 1).
import sys

try:
    from scapy.layers.inet import IP, UDP
    from scapy.layers.inet6 import IPv6
    from scapy.layers.dns import DNS
except ImportError:
    print("SKIP: python3-scapy is not installed")
    sys.exit(77)

n = 0
for line in open(sys.argv[1]):
    fam, hexdata = line.split()
    raw = bytes.fromhex(hexdata)
    if fam == "4":
        p = IP(raw)
        if p.len != len(raw) or p.ihl != 5 or p.ttl != 64 or p.flags != "DF":
            sys.exit(f"bad IPv4 header {p.summary()}")
        q = IP(raw)
        del q.chksum
        del q[UDP].chksum
        q = IP(bytes(q))
        if q.chksum != p.chksum:
            sys.exit(f"IPv4 header checksum {p.chksum:#x}, scapy computes {q.chksum:#x}")
    else:
        p = IPv6(raw)
        if p.plen != len(raw) - 40 or p.hlim != 64 or p.nh != 17:
            sys.exit(f"bad IPv6 header {p.summary()}")
        q = IPv6(raw)
        del q[UDP].chksum
        q = IPv6(bytes(q))
    u = p[UDP]
    if u.sport != 53 or u.len != len(raw) - (20 if fam == "4" else 40):
        sys.exit(f"bad UDP header {u.summary()}")
    if q[UDP].chksum != u.chksum:
        sys.exit(f"UDP checksum {u.chksum:#x}, scapy computes {q[UDP].chksum:#x}")
    if not p.haslayer(DNS) or p[DNS].qr != 1:
        sys.exit("no DNS answer inside")
    n += 1
print(f"ok {n}")
