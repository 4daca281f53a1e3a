#!/usr/bin/env python3
"""JA3 and JA4 (TLS over TCP) of ClientHellos.

Usage: fingerprint.py FILE...   (each FILE holds one ClientHello: a TLS record or a bare
handshake message). Prints one line per file:
  FILE ja3=<string> ja3_hash=<md5> ja4=<fingerprint> ja4_r=<raw form>
GREASE values are left out everywhere, as both methods require.
"""
import hashlib
import struct
import sys


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 12) == ((v >> 4) & 0xF)


class Reader:
    def __init__(self, b):
        self.b, self.i = b, 0

    def take(self, n):
        if self.i + n > len(self.b):
            raise ValueError("truncated hello")
        out = self.b[self.i:self.i + n]
        self.i += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def vec(self, width):
        n = int.from_bytes(self.take(width), "big")
        return self.take(n)

    def done(self):
        return self.i == len(self.b)


def u16s(b):
    return [struct.unpack(">H", b[i:i + 2])[0] for i in range(0, len(b) - 1, 2)]


def parse(raw):
    if raw[:1] == b"\x16":  # record header
        raw = raw[5:5 + struct.unpack(">H", raw[3:5])[0]]
    if raw[:1] != b"\x01":
        raise ValueError("not a ClientHello")
    r = Reader(raw[4:4 + int.from_bytes(raw[1:4], "big")])
    h = {"legacy_version": r.u16()}
    r.take(32)
    r.vec(1)
    h["ciphers"] = u16s(r.vec(2))
    r.vec(1)
    h["extensions"], h["groups"], h["points"], h["sigalgs"], h["alpn"], h["versions"] = [], [], [], [], [], []
    h["sni"] = False
    ex = Reader(r.vec(2))
    while not ex.done():
        t, body = ex.u16(), ex.vec(2)
        h["extensions"].append(t)
        b = Reader(body)
        if t == 0:
            h["sni"] = True
        elif t == 10:
            h["groups"] = u16s(b.vec(2))
        elif t == 11:
            h["points"] = list(b.vec(1))
        elif t == 13:
            h["sigalgs"] = u16s(b.vec(2))
        elif t == 16:
            names = Reader(b.vec(2))
            while not names.done():
                h["alpn"].append(names.vec(1).decode("latin-1"))
        elif t == 43:
            h["versions"] = u16s(b.vec(1))
    if not r.done():
        raise ValueError("trailing bytes after the extensions")
    return h


def ja3(h):
    dec = lambda vs: "-".join(str(v) for v in vs if not is_grease(v))
    s = ",".join([str(h["legacy_version"]), dec(h["ciphers"]), dec(h["extensions"]), dec(h["groups"]),
                  "-".join(str(p) for p in h["points"])])
    return s, hashlib.md5(s.encode()).hexdigest()


def ja4(h):
    versions = [v for v in h["versions"] if not is_grease(v)] or [h["legacy_version"]]
    names = {0x0304: "13", 0x0303: "12", 0x0302: "11", 0x0301: "10", 0x0300: "s3"}
    ver = names.get(max(versions), "00")
    ciphers = [c for c in h["ciphers"] if not is_grease(c)]
    exts = [e for e in h["extensions"] if not is_grease(e)]
    alpn = h["alpn"][0] if h["alpn"] else ""
    if not alpn:
        a = "00"
    elif not alpn[0].isascii() or not alpn[0].isalnum() or not alpn[-1].isascii() or not alpn[-1].isalnum():
        x = alpn.encode("latin-1").hex()
        a = x[0] + x[-1]
    else:
        a = alpn[0] + alpn[-1]
    part_a = "t%s%s%02d%02d%s" % (ver, "d" if h["sni"] else "i", min(len(ciphers), 99), min(len(exts), 99), a)
    c_list = ",".join("%04x" % c for c in sorted(ciphers))
    e_list = ",".join("%04x" % e for e in sorted(exts) if e not in (0x0000, 0x0010))
    s_list = ",".join("%04x" % s for s in h["sigalgs"] if not is_grease(s))
    c_in = e_list + ("_" + s_list if s_list else "")
    short = lambda s: hashlib.sha256(s.encode()).hexdigest()[:12] if s else "000000000000"
    return "%s_%s_%s" % (part_a, short(c_list), short(c_in)), "%s_%s_%s" % (part_a, c_list, c_in)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for path in argv[1:]:
        with open(path, "rb") as f:
            h = parse(f.read())
        j3, j3h = ja3(h)
        j4, j4r = ja4(h)
        print("%s ja3=%s ja3_hash=%s ja4=%s ja4_r=%s" % (path, j3, j3h, j4, j4r))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
