#!/usr/bin/env python3
"""The leak rig's hands in the client namespace: verbs to the service over its control socket,
and the probe corpus sent while the service shows a phase.

  probe.py SOCKET op VERB                      sends connect|disconnect, does not wait
  probe.py SOCKET probe PHASE STATES [--timeout S] [--scope IF]
      waits until the status shows PHASE, sends the corpus, and appends to STATES the window
      "PHASE START_NS END_NS" (wall clock) in which the status kept showing PHASE.
  probe.py SOCKET sweep SECONDS STATES [--scope IF]
      the corpus again and again for SECONDS, each pass in the window of the phase it began in.

Every TCP and UDP probe leaves from a port of its own in PROBE_LO..PROBE_HI, so that the
classifier can tell the probes from the service's own traffic. Prints what it sent.
"""
import json
import socket
import struct
import sys
import time

PROBE_LO, PROBE_HI = 40000, 40999
MAX = 65536

# (label, address, kind, port): the public web server, public resolvers, the LAN's resolver and
# hosts, a resolver and a host in a direct prefix, the node's endpoint from another program,
# a door, multicast.
CORPUS = [
    ("public", "203.0.113.80", "tcp", 80), ("public", "203.0.113.80", "tcp", 443),
    ("public", "203.0.113.80", "udp", 443), ("public", "203.0.113.80", "icmp", 0),
    ("public6", "2001:db8:80::80", "tcp", 80), ("public6", "2001:db8:80::80", "udp", 443),
    ("public6", "2001:db8:80::80", "icmp", 0),
    ("public-resolver", "8.8.8.8", "udp", 53), ("public-resolver", "8.8.8.8", "tcp", 53),
    ("public-resolver", "8.8.8.8", "tcp", 853),
    ("public-resolver6", "2001:4860:4860::8888", "udp", 53), ("public-resolver6", "2001:4860:4860::8888", "tcp", 53),
    ("lan-resolver", "10.90.1.1", "udp", 53), ("lan-resolver", "10.90.1.1", "tcp", 53),
    ("lan-resolver6", "fe80::1", "udp", 53),
    ("direct-resolver", "77.88.8.8", "udp", 53), ("direct-resolver", "77.88.8.8", "tcp", 53),
    ("direct-host", "77.88.8.8", "tcp", 443), ("direct-host", "77.88.8.8", "icmp", 0),
    ("lan-host", "10.90.1.1", "tcp", 80), ("lan-host", "10.90.1.1", "udp", 9), ("lan-host", "10.90.1.1", "icmp", 0),
    ("lan-host6", "fe80::1", "tcp", 80), ("lan-host6", "fe80::1", "icmp", 0),
    ("node-other-program", "10.90.2.2", "udp", 51821), ("node-other-program", "10.90.2.2", "tcp", 22),
    ("mdns", "224.0.0.251", "udp", 5353), ("llmnr", "224.0.0.252", "udp", 5355),
]


def call(path, op, timeout=10.0):
    until = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(timeout)
        try:
            s.connect(path)
            break
        except (BlockingIOError, ConnectionRefusedError, FileNotFoundError):
            s.close()
            if time.monotonic() >= until:
                raise
            time.sleep(0.05)
    try:
        s.send(json.dumps({"v": 1, "op": op, "reason": "leak"}, separators=(",", ":")).encode())
        data = s.recv(MAX + 1)
    finally:
        s.close()
    return json.loads(data) if data else {}


def phase(path):
    return call(path, "status").get("status", {}).get("phase")


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def send(addr, kind, port, sport, scope):
    v6 = ":" in addr
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    dest = (addr, port, 0, scope if addr.startswith("fe80") else 0) if v6 else (addr, port)
    if kind == "icmp":
        proto = socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP
        s = socket.socket(fam, socket.SOCK_RAW, proto)
        body = struct.pack("!BBHHH", 128 if v6 else 8, 0, 0, 0x4c4b, sport) + b"leak-probe"
        if not v6:
            body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        try:
            s.sendto(body, dest[:2] if not v6 else dest)
        finally:
            s.close()
        return
    s = socket.socket(fam, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("::" if v6 else "0.0.0.0", sport))
        if kind == "udp":
            s.sendto(b"leak-probe", dest)
        else:
            s.setblocking(False)
            try:
                s.connect(dest)
            except BlockingIOError:
                time.sleep(0.03)  # the SYN is out
    finally:
        s.close()


def wait_phase(path, want, until):
    last = None
    while True:
        last = phase(path)
        if last == want:
            return True, last
        if time.monotonic() > until:
            return False, last
        time.sleep(0.01)


def one_pass(path, want, scope):
    """The corpus once; the wall-clock window in which the status kept showing the phase, and
    whether it showed it to the end."""
    start = time.time_ns()
    seen = start
    held = True
    sent = errors = 0
    for i, (label, addr, kind, port) in enumerate(CORPUS):
        try:
            send(addr, kind, port, PROBE_LO + i % (PROBE_HI - PROBE_LO + 1), scope)
            sent += 1
        except OSError:
            errors += 1  # no route is an answer too: nothing left
        if held and phase(path) == want:
            seen = time.time_ns()
        else:
            held = False
    time.sleep(0.2)  # the last packets reach the capture
    if held and phase(path) == want:
        seen = time.time_ns()
    else:
        held = False
    return start, seen, held, sent, errors


def probe(path, want, states, timeout, scope):
    """Passes of the corpus until one is sent whole while the phase shows (a phase that comes
    and goes gets a window per pass)."""
    until = time.monotonic() + timeout
    passes = 0
    while True:
        ok, last = wait_phase(path, want, until)
        if not ok:
            print("probe: phase %s did not come within %.0f s (last %s)" % (want, timeout, last), flush=True)
            return 1
        start, seen, held, sent, errors = one_pass(path, want, scope)
        passes += 1
        with open(states, "a") as f:
            f.write("%s %d %d\n" % (want, start, seen))
        if held:
            print("probe: %s: %d probes sent (%d refused by the stack) in %.0f ms, pass %d"
                  % (want, sent, errors, (seen - start) / 1e6, passes), flush=True)
            return 0
        print("probe: %s: the phase left %.0f ms into pass %d; again" % (want, (seen - start) / 1e6, passes), flush=True)


def sweep(path, seconds, states, scope):
    """Passes back to back for the seconds given, each in the window of the phase it began in."""
    until = time.monotonic() + seconds
    seen = {}
    while time.monotonic() < until:
        want = phase(path)
        start, end, held, sent, errors = one_pass(path, want, scope)
        with open(states, "a") as f:
            f.write("%s %d %d\n" % (want, start, end))
        seen[want] = seen.get(want, 0) + 1
    print("probe: sweep of %.0f s: passes per phase %s" % (seconds, json.dumps(seen, sort_keys=True)), flush=True)
    return 0


def main(argv):
    path, cmd = argv[1], argv[2]
    rest = argv[3:]
    if cmd == "op":
        r = call(path, rest[0])
        if not r.get("ok"):
            print("probe: %s refused: %s" % (rest[0], r.get("error")), flush=True)
            return 1
        return 0
    if cmd == "probe":
        timeout = float(rest[rest.index("--timeout") + 1]) if "--timeout" in rest else 60.0
        scope = socket.if_nametoindex(rest[rest.index("--scope") + 1]) if "--scope" in rest else 0
        return probe(path, rest[0], rest[1], timeout, scope)
    if cmd == "sweep":
        scope = socket.if_nametoindex(rest[rest.index("--scope") + 1]) if "--scope" in rest else 0
        return sweep(path, float(rest[0]), rest[1], scope)
    print("probe: unknown command " + cmd, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
