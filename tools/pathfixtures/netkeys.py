#!/usr/bin/env python3
"""Writes internal/pathv2/testdata/netkeys.txt: network keys computed with Python's hmac
module from the facts, for the C++ tests to compare against.

    python3 tools/pathfixtures/netkeys.py > internal/pathv2/testdata/netkeys.txt
"""
import hashlib
import hmac

# White space as the reference TrimSpace knows it (Unicode White_Space).
SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def trim(s):
    return s.strip(SPACE)


def h12(salt, *parts):
    msg = b"\x00".join(p.encode() for p in parts)
    return hmac.new(salt, msg, hashlib.sha256).hexdigest()[:12]


def norm(t):
    t = trim(t).lower()
    if t in ("", "none"):
        return "none"
    if t in ("wifi", "wlan", "wi-fi"):
        return "wifi"
    if t in ("cellular", "cell", "mobile", "wwan"):
        return "cellular"
    if t in ("wired", "ethernet", "eth"):
        return "wired"
    return "other"


def key(salt, f):
    t = norm(f["t"])
    ip = {(True, True): "dual", (True, False): "v4", (False, True): "v6"}.get((f["v4"], f["v6"]), "")
    op, roam, w = "", False, ""
    if t == "wifi":
        if f["ssid"] or f["bssid"]:
            w = h12(salt, "wifi", trim(f["ssid"]), trim(f["bssid"]).lower())
        elif trim(f["link"]):
            w = h12(salt, "wifi-link", trim(f["link"]))
    elif t == "cellular":
        op = "".join(c for c in f["op"] if "0" <= c <= "9")
        roam = f["roam"]
    parts = ["t=" + t]
    if op:
        parts.append("op=" + op)
    if roam:
        parts.append("roam=1")
    if w:
        parts.append("w=" + w)
    if ip:
        parts.append("ip=" + ip)
    text = ";".join(sorted(parts))
    cls = t + ((":" + op + (":roaming" if roam else ":home")) if op else "") + ((":" + ip) if ip else "")
    if t == "wifi":
        ident = "strong" if (f["ssid"] or f["bssid"]) else ("weak" if trim(f["link"]) else "none")
    elif t == "cellular":
        ident = "strong" if op else "none"
    else:
        ident = "none"
    scope = text + ((";e=" + h12(salt, "epoch", f["netid"])) if f["netid"] else "")
    coarse = (t == "wifi" and not w) or (t == "cellular" and not op)
    return text, ident, cls, scope, coarse


def facts(t="", op="", roam=False, ssid="", bssid="", link="", v4=False, v6=False, netid=""):
    return dict(t=t, op=op, roam=roam, ssid=ssid, bssid=bssid, link=link, v4=v4, v6=v6, netid=netid)


SALTS = [b"", b"device-salt-1", bytes(range(64)), bytes(range(100))]
CASES = [
    facts(),
    facts(v4=True),
    facts(" Wi-Fi ", ssid="Home", bssid="AA:BB:CC:00:11:22", v4=True, v6=True),
    facts("wifi", ssid="Home", bssid="aa:bb:cc:00:11:22 "),
    facts("WLAN", ssid="home", bssid="aa:bb:cc:00:11:22"),
    facts("wifi", ssid="   "),
    facts("wifi", bssid="\u00a0AA:bb\t"),
    facts("wifi", link="  link-42 "),
    facts("wifi", link="   "),
    facts("wifi"),
    facts("wifi", op="25001", roam=True, v6=True),
    facts("WWAN", op="250-01", roam=True, v4=True),
    facts("cell", op="mcc:abc"),
    facts("mobile", op="", roam=True, v4=True, v6=True),
    facts("cellular", op="310\u0661260"),
    facts("eth", op="25001", roam=True, ssid="x", v4=True, v6=True),
    facts("Ethernet", netid="net-100"),
    facts("wired", v6=True, netid="handle:0x1f"),
    facts("bluetooth", ssid="x", v4=True),
    facts("none", v4=True, netid="n"),
    facts("wi-fi", ssid="caf\u00e9 \u00ab\u00bb", bssid="00:00:5E:00:53:AF", netid="42"),
]


def hexs(s):
    return s.encode().hex()


print("# salt (hex)\ttransport (hex)\toperator (hex)\troaming\tssid (hex)\tbssid (hex)\tlink (hex)\thasV4\thasV6\tnetId (hex)\tkey\tidentity\tclass\tscope\tcoarse")
print("# HMAC-SHA256 of Python's hmac module")
for salt in SALTS:
    for f in CASES:
        text, ident, cls, scope, coarse = key(salt, f)
        print("\t".join([salt.hex(), hexs(f["t"]), hexs(f["op"]), str(int(f["roam"])), hexs(f["ssid"]),
                         hexs(f["bssid"]), hexs(f["link"]), str(int(f["v4"])), str(int(f["v6"])),
                         hexs(f["netid"]), text, ident, cls, scope, str(int(coarse))]))
