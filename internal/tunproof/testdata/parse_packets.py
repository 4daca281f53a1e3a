#!/usr/bin/env python3
# Reads built query packets as lines "<kind> <hex>" (kind: plain, padded or edns) and checks
# each with dnspython, a DNS decoder we did not write: the UDP payload must parse as one
# query whose question and OPT record agree with the kind, and the IPv4 and UDP lengths and
# the header checksum must agree with the bytes (checked here with struct, not with our
# code). Prints "ok N" on success, the first fault otherwise (exit 1).
import struct
import sys

try:
    import dns.flags
    import dns.message
    import dns.rdatatype
except ImportError:
    print("SKIP: python3-dnspython is not installed")
    sys.exit(77)


def checksum(header):
    s = sum(struct.unpack("!10H", header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


n = 0
for line in open(sys.argv[1]):
    kind, hexdata = line.split()
    raw = bytes.fromhex(hexdata)
    vihl, tos, total, ident, frag, ttl, proto, _, src, dst = struct.unpack("!BBHHHBBH4s4s", raw[:20])
    sport, dport, ulen, usum = struct.unpack("!HHHH", raw[20:28])
    if vihl != 0x45 or total != len(raw) or frag != 0x4000 or ttl != 64 or proto != 17:
        sys.exit(f"bad IPv4 header in {kind} packet {n}")
    if checksum(raw[:20]) != 0xFFFF:
        sys.exit(f"bad IPv4 header checksum in {kind} packet {n}")
    if ulen != len(raw) - 20 or usum != 0 or not 20000 <= sport <= 59999:
        sys.exit(f"bad UDP header in {kind} packet {n}")
    m = dns.message.from_wire(raw[28:])
    if m.id != ident or m.flags != dns.flags.RD or len(m.question) != 1:
        sys.exit(f"bad DNS header in {kind} packet {n}: {m}")
    q = m.question[0]
    if kind in ("plain", "padded") and q.rdtype != dns.rdatatype.A:
        sys.exit(f"{kind} packet {n} asks type {q.rdtype}")
    if kind == "plain" and m.edns >= 0:
        sys.exit(f"plain packet {n} carries an OPT record")
    if kind == "padded":
        if m.edns != 0 or m.payload != 1232 or len(m.options) != 1 or m.options[0].otype != 12:
            sys.exit(f"padded packet {n} has no single padding option")
        if any(m.options[0].to_wire() if hasattr(m.options[0], "to_wire") else b""):
            sys.exit(f"padded packet {n} pads with non-zero bytes")
    if kind == "edns" and (m.edns != 0 or m.options):
        sys.exit(f"edns packet {n} has options")
    n += 1
print(f"ok {n}")
