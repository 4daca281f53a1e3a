#!/usr/bin/env python3
"""Builds the two address registry lists of the split-routing limits.

Input: the tor-format IP-to-country files of Debian's tor-geoipdb package ("low,high,CC"
lines; IPv4 bounds as integers, IPv6 bounds as addresses). The ranges of one country are
cut into CIDR blocks, collapsed and sorted; IPv4 blocks longer than /26 and IPv6 blocks
longer than /48 are dropped (too small to be worth a route). The output is deterministic:
the same input gives the same bytes.

  genlimits.py --geoip geoip --geoip6 geoip6 --out DIR \
      --package tor-geoipdb --version 0.4.9.11-0+deb12u1

Writes DIR/ru-registry-v4.txt and DIR/ru-registry-v6.txt. The shipped lists came from:

  apt-get download tor-geoipdb=0.4.9.11-0+deb12u1    # not installed: it pulls in the daemon
  dpkg-deb -x tor-geoipdb_0.4.9.11-0+deb12u1_all.deb geo
  genlimits.py --geoip geo/usr/share/tor/geoip --geoip6 geo/usr/share/tor/geoip6 \
      --out internal/splitcore/limits --version 0.4.9.11-0+deb12u1

CI runs it on testdata/ (a small file pair in the same format) and compares the output
with testdata/want/ byte for byte.
"""

import argparse
import ipaddress
import os
import re
import sys

COUNTRY = "RU"
MAX_V4 = 26
MAX_V6 = 48
HEADLINE = "# numir-limits {name} \u2014 R247 client-side law: what may be DIRECT\n"


def read_ranges(path, v6):
    """The country's ranges as CIDR blocks, and the export's header facts."""
    blocks = []
    generated = ""
    licence = ""
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line:
                continue
            if line.startswith("#"):
                m = re.match(r"#\s*Generated:\s*(.+)$", line)
                if m and not generated:
                    generated = m.group(1).strip()
                m = re.match(r"#\s*License:\s*(.+)$", line)
                if m and not licence:
                    licence = m.group(1).strip()
                continue
            parts = line.split(",")
            if len(parts) != 3:
                sys.exit(f"{path}:{n}: not a low,high,CC line")
            lo, hi, cc = parts
            if cc != COUNTRY:
                continue
            if v6:
                a, b = ipaddress.IPv6Address(lo), ipaddress.IPv6Address(hi)
            else:
                a, b = ipaddress.IPv4Address(int(lo)), ipaddress.IPv4Address(int(hi))
            if b < a:
                sys.exit(f"{path}:{n}: range ends before it starts")
            blocks.extend(ipaddress.summarize_address_range(a, b))
    return blocks, generated, licence


def full_text(net):
    """A block in the lists' text form: IPv6 as eight groups, never shortened."""
    if net.version == 4:
        return str(net)
    addr = int(net.network_address)
    groups = [format((addr >> (112 - 16 * i)) & 0xFFFF, "x") for i in range(8)]
    return ":".join(groups) + "/" + str(net.prefixlen)


def render(name, blocks, v6, source, generated, licence):
    longest = MAX_V6 if v6 else MAX_V4
    kept = sorted(b for b in ipaddress.collapse_addresses(blocks) if b.prefixlen <= longest)
    if not kept:
        sys.exit(f"{name}: no {COUNTRY} blocks in the input")
    out = [HEADLINE.format(name=name)]
    out.append(f"# source: {source}, IPFire Location Database export of {generated}, licence {licence}; "
               f"country {COUNTRY} by geolocation; blocks longer than /{longest} dropped\n")
    if v6:
        out.append(f"# {len(kept)} blocks\n")
    else:
        out.append(f"# {len(kept)} blocks, {sum(b.num_addresses for b in kept)} addresses\n")
    out.extend(full_text(b) + "\n" for b in kept)
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--geoip", required=True)
    ap.add_argument("--geoip6", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--package", default="tor-geoipdb")
    ap.add_argument("--version", required=True)
    args = ap.parse_args()
    source = f"Debian package {args.package} {args.version}"
    os.makedirs(args.out, exist_ok=True)
    for name, path, v6 in (("ru-registry-v4", args.geoip, False), ("ru-registry-v6", args.geoip6, True)):
        blocks, generated, licence = read_ranges(path, v6)
        text = render(name, blocks, v6, source, generated or "unknown date", licence or "unknown")
        with open(os.path.join(args.out, name + ".txt"), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
