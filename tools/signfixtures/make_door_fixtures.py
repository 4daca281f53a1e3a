#!/usr/bin/env python3
"""Independent signer for the door-set and bootstrap-bundle test fixtures.

Writes a fleet trust store, signed door sets (base, names and paths signatures) with their
expected signing bytes and digests, one-region tamperings of them, and bootstrap bundles,
under internal/door/testdata and internal/clientflow/testdata. The canonical JSON is
written here from the rules (see make_fixtures.py for the string and time forms), not by
the C++ encoder, and every signature is made with python3-cryptography. Seeds are fixed
and Ed25519 is deterministic, so rerunning the script reproduces the committed files.

Needs: python3-cryptography.
"""

import base64
import copy
import hashlib
import json
import os
import sys

from make_fixtures import b64, canon_string, canon_time, private, public_raw, seed, signature_doc, write

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DOOR = os.path.join(ROOT, "internal", "door", "testdata")
CLIENTFLOW = os.path.join(ROOT, "internal", "clientflow", "testdata")

SIGNED_AT = "2026-03-01T00:00:00Z"

# ---- canonical JSON of the records, from their declared members ----

LINEAGE = [("clusterId", "str", False), ("issuerEpoch", "int", False), ("instance", "str", False),
           ("authority", "str", True)]
DOOR_FIELDS = [("id", "str", False), ("roles", "strlist", False), ("nodeId", "str", True), ("family", "str", False),
               ("addr", "str", False), ("port", "int", False), ("proto", "str", False), ("tlsPin", "str", False),
               ("notBefore", "time", False), ("notAfter", "time", False), ("comment", "str", True),
               ("serverName", "str", True)]
TRANSITION = [("schemaVersion", "int", False), ("kind", "str", False), ("clusterId", "str", False),
              ("fromEpoch", "int", False), ("fromInstance", "str", False), ("fromAuthority", "str", True),
              ("toAuthority", "str", True), ("fromCounterAtHandover", "int", False), ("toEpoch", "int", False),
              ("toInstance", "str", False), ("reason", "str", False), ("issuedAt", "time", False),
              ("notBefore", "opttime", True), ("expiresAt", "opttime", True), ("signature", "bytes", False)]
PATHS_AUTHORITY = [("addr", "str", False), ("port", "int", False), ("pin", "str", False),
                   ("generation", "int", True)]
SET_FIELDS = [("schemaVersion", "int", False), ("kind", "str", False), ("clusterId", "str", False),
              ("lineage", ("rec", LINEAGE), False), ("revision", "int", False), ("issuedAt", "time", False),
              ("expiresAt", "time", False), ("doors", ("list", DOOR_FIELDS), False),
              ("lineageTransitions", ("list", TRANSITION), True), ("signerId", "str", False),
              ("signature", "bytes", True), ("nameSignature", "bytes", True),
              ("pathsAuthority", ("list", PATHS_AUTHORITY), True), ("pathsTrust", "bytes", True),
              ("pathsSignature", "bytes", True)]


def empty(kind, v):
    return v is None or v == "" or v == 0 or v == [] or v is False


def canon_value(kind, v):
    if kind == "int":
        return "%d" % (v or 0)
    if kind == "str":
        return canon_string(v or "")
    if kind in ("time", "opttime"):
        return canon_time(v or "0001-01-01T00:00:00Z") if (v is not None or kind == "time") else "null"
    if kind == "bytes":  # held as the base64 text of the document
        return "null" if v is None else '"%s"' % v
    if kind == "strlist":
        return "null" if v is None else "[" + ",".join(canon_string(x) for x in v) + "]"
    what, fields = kind
    if what == "rec":
        return canon_record(fields, v or {})
    return "null" if v is None else "[" + ",".join(canon_record(fields, x) for x in v) + "]"


def canon_record(fields, obj):
    parts = []
    for name, kind, omit in fields:
        v = obj.get(name)
        if omit and empty(kind, v):
            continue
        parts.append(canon_string(name) + ":" + canon_value(kind, v))
    return "{" + ",".join(parts) + "}"


def door_key(d):
    return "%s/%s/%s/%d" % (d.get("family", ""), d["addr"], d["proto"], d["port"])


def raw_sha(b):
    return hashlib.sha256(b).digest()


def base_bytes(s):
    c = copy.deepcopy(s)
    for k in ("signature", "nameSignature", "pathsAuthority", "pathsTrust", "pathsSignature"):
        c.pop(k, None)
    c["schemaVersion"] = 1
    c["kind"] = "numir.fleet.doorset"
    doors = c.get("doors")
    if doors:
        doors = sorted(doors, key=lambda d: (d["id"].encode(), door_key(d).encode()))
        for d in doors:
            d.pop("serverName", None)
        c["doors"] = doors
    else:
        c["doors"] = None
    return b"numir.fleet.doorset.v1\n" + raw_sha(canon_record(SET_FIELDS, c).encode())


def name_bytes(s):
    pairs = sorted(((d["id"], d["serverName"]) for d in s["doors"] if d.get("serverName")),
                   key=lambda p: p[0].encode())
    names = "[" + ",".join("[%s,%s]" % (canon_string(i), canon_string(n)) for i, n in pairs) + "]"
    return b"numir.fleet.doorset.names.v1\n" + raw_sha(base_bytes(s) + names.encode())


def paths_bytes(s):
    pa = sorted(s.get("pathsAuthority") or [], key=lambda a: (a["addr"].encode(), a["port"]))
    listed = canon_value(("list", PATHS_AUTHORITY), pa or None)
    trust = base64.b64decode(s["pathsTrust"]) if s.get("pathsTrust") else b""
    return b"numir.fleet.doorset.paths.v1\n" + raw_sha(base_bytes(s) + listed.encode() + trust)


def sig_b64(kid, payload):
    return b64(signature_doc(kid, payload, SIGNED_AT).encode())


def sign_set(s, base_kid="f-active", names_kid=None, paths_kid=None):
    s = copy.deepcopy(s)
    for k in ("signature", "nameSignature", "pathsSignature"):
        s.pop(k, None)
    s["signature"] = sig_b64(base_kid, base_bytes(s))
    if any(d.get("serverName") for d in s["doors"]):
        s["nameSignature"] = sig_b64(names_kid or base_kid, name_bytes(s))
    if s.get("pathsAuthority") or s.get("pathsTrust"):
        s["pathsSignature"] = sig_b64(paths_kid or base_kid, paths_bytes(s))
    return s


def pin(label):
    return "sha256/" + b64(hashlib.sha256(b"spki " + label.encode()).digest())


# ---- trust stores ----

def store(keys, version):
    entries = []
    for kid, status, nb, na in keys:
        e = {"keyId": kid, "alg": "ed25519", "publicKey": b64(public_raw(kid)), "status": status}
        if nb:
            e["notBefore"] = nb
        if na:
            e["notAfter"] = na
        entries.append(e)
    return {"schemaVersion": 1, "kind": "numir.truststore", "version": version, "updatedAt": "2026-01-01T00:00:00Z",
            "keys": entries}


FLEET_KEYS = [("f-active", "active", "2026-01-01T00:00:00Z", None), ("f-next", "next", None, None)]
CONFIG_KEYS = [("c-retiring", "retiring", None, "2026-12-01T00:00:00Z"), ("c-active", "active", None, None),
               ("c-next", "next", None, None)]


def door(i, roles, addr, port=443, family="v4", **extra):
    d = {"id": i, "roles": roles, "family": family, "addr": addr, "port": port, "proto": "tcp", "tlsPin": pin(i),
         "notBefore": "2026-01-01T00:00:00Z", "notAfter": "2027-01-01T00:00:00Z"}
    d.update(extra)
    return d


def full_set():
    paths_trust = json.dumps(store(FLEET_KEYS, 2), indent=1).encode() + b"\n"
    return {
        "futureMember": {"ignored": True},
        "schemaVersion": 1,
        "kind": "numir.fleet.doorset",
        "clusterId": "c1",
        "lineage": {"clusterId": "c1", "issuerEpoch": 3, "instance": "inst-three", "authority": "fleet:eu"},
        "revision": 7,
        "issuedAt": "2026-03-01T01:00:00+01:00",
        "expiresAt": "2026-03-02T00:00:00.500Z",
        "doors": [
            door("d-b", ["issuer", "fleet"], "198.51.100.5", nodeId="n1", serverName="cdn.numir-edge.net"),
            door("d-a", ["fleet"], "2001:db8::10", 8443, family="v6", serverName="a_b.numir-edge.net",
                 notBefore="2026-02-01T00:00:00-05:00"),
            door("d-c", ["enrolment"], "::ffff:198.51.100.7", comment="<&> \u2028 é \"quoted\" \t end",
                 nodeId="n1"),
        ],
        "lineageTransitions": [{
            "schemaVersion": 1, "kind": "numir.lineage.transition", "clusterId": "c1", "fromEpoch": 2,
            "fromInstance": "inst-two", "fromAuthority": "fleet:eu", "fromCounterAtHandover": 40, "toEpoch": 3,
            "toInstance": "inst-three", "reason": "planned", "issuedAt": "2026-02-20T00:00:00Z",
            "signature": b64(private("f-active").sign(b"placeholder transition"))}],
        "signerId": "f-active",
        "pathsAuthority": [
            {"addr": "paths.numir-edge.net", "port": 8443, "pin": pin("paths-b"), "generation": 2},
            {"addr": "198.51.100.20", "port": 443, "pin": pin("paths-a")},
        ],
        "pathsTrust": b64(paths_trust),
    }


def tamper(s, fn):
    s = copy.deepcopy(s)
    fn(s)
    return s


def main():
    os.makedirs(DOOR, exist_ok=True)
    write(os.path.join(DOOR, "fleet-store.json"), json.dumps(store(FLEET_KEYS, 1), indent=2) + "\n")
    write(os.path.join(DOOR, "seeds.json"),
          json.dumps({k: seed(k).hex() for k, _, _, _ in FLEET_KEYS}, indent=2) + "\n")

    full = full_set()
    signed = sign_set(full)
    expect = {
        "signingBytes": base_bytes(signed).hex(),
        "nameSigningBytes": name_bytes(signed).hex(),
        "pathsSigningBytes": paths_bytes(signed).hex(),
        "digest": "sha256:" + hashlib.sha256(base_bytes(signed)).hexdigest(),
        "signature": signed["signature"],
        "nameSignature": signed["nameSignature"],
        "pathsSignature": signed["pathsSignature"],
        "signedAt": SIGNED_AT,
    }
    write(os.path.join(DOOR, "set-full.json"), json.dumps(signed, indent=2, ensure_ascii=False) + "\n")
    write(os.path.join(DOOR, "set-full.expect.json"), json.dumps(expect, indent=2) + "\n")

    # One region changed after signing; the verifier must notice exactly that region.
    def set_port(s):
        s["doors"][0]["port"] = 444

    def set_comment(s):
        s["doors"][2]["comment"] = "changed"

    def set_name(s):
        s["doors"][0]["serverName"] = "evil.numir-edge.net"

    def set_authority(s):
        s["pathsAuthority"][1]["port"] = 444

    def set_trust(s):
        raw = bytearray(base64.b64decode(s["pathsTrust"]))
        raw[raw.index(b'"version": 2')+11] = ord("3")
        s["pathsTrust"] = b64(bytes(raw))

    def set_unknown(s):
        s["futureMember"] = {"ignored": False, "more": [1]}

    def set_transition(s):
        s["lineageTransitions"][0]["reason"] = "unplanned"

    tampered = {
        "tamper-door-port": tamper(signed, set_port),
        "tamper-comment": tamper(signed, set_comment),
        "tamper-transition": tamper(signed, set_transition),
        "tamper-server-name": tamper(signed, set_name),
        "tamper-paths-authority": tamper(signed, set_authority),
        "tamper-paths-trust": tamper(signed, set_trust),
        "tamper-unknown-member": tamper(signed, set_unknown),
    }
    # The names signature made by another trusted key than the set's signer.
    tampered["names-by-other-key"] = sign_set(full, names_kid="f-next", paths_kid="f-active")
    # Signed by the active key while naming the next one as signer.
    tampered["signer-mismatch"] = sign_set(dict(full, signerId="f-next"), base_kid="f-active")
    # Valid names and paths signatures over members that the verifier must still clean.
    dirty = copy.deepcopy(full)
    dirty["doors"][2]["serverName"] = "door.example.com"
    dirty["pathsAuthority"] = [{"addr": "198.51.100.20", "port": 443, "pin": "sha256/abc"}]
    dirty["pathsTrust"] = b64(b"{not json")
    tampered["signed-dirty-names-and-paths"] = sign_set(dirty)
    # A names signature on a set whose doors carry no names.
    stray = copy.deepcopy(full)
    for d in stray["doors"]:
        d.pop("serverName", None)
    stray.pop("pathsAuthority")
    stray.pop("pathsTrust")
    stray = sign_set(stray)
    stray["nameSignature"] = sig_b64("f-active", b"stray names")
    tampered["stray-name-signature"] = stray
    for name, s in tampered.items():
        write(os.path.join(DOOR, name + ".json"), json.dumps(s, indent=2, ensure_ascii=False) + "\n")

    # Bootstrap bundles.
    os.makedirs(CLIENTFLOW, exist_ok=True)
    bdoors = [door("boot-1", ["issuer", "fleet"], "203.0.113.10", notBefore="2026-01-01T00:00:00Z",
                   notAfter="2027-01-01T00:00:00Z", comment="primary"),
              door("boot-2", ["issuer", "fleet"], "203.0.113.20", notBefore="2025-01-01T00:00:00Z",
                   notAfter="2025-06-01T00:00:00Z", comment="expired long ago")]
    bundle = {"doors": bdoors, "trust": store(CONFIG_KEYS, 3), "fleetTrust": store(FLEET_KEYS, 1),
              "unknownKey": "ignored"}
    text = json.dumps(bundle, indent=2) + "\n"
    write(os.path.join(CLIENTFLOW, "bundle.json"), text)
    write(os.path.join(CLIENTFLOW, "bundle.b64"), b64(text.encode()) + "\n")
    no_fleet = dict(bundle)
    no_fleet.pop("fleetTrust")
    write(os.path.join(CLIENTFLOW, "bundle-no-fleet.json"), json.dumps(no_fleet, indent=2) + "\n")
    second_unpinned = copy.deepcopy(bundle)
    second_unpinned["doors"][1]["tlsPin"] = ""
    write(os.path.join(CLIENTFLOW, "bundle-second-unpinned.json"), json.dumps(second_unpinned, indent=2) + "\n")
    print("door fixtures written")


if __name__ == "__main__":
    sys.exit(main())
