#!/usr/bin/env python3
"""Independent signer for the fleet and fleettrial test fixtures.

Writes fleet documents as a publisher would (nodes in no particular order), their
canonical JSON, signing bytes, digests and Ed25519 signatures made with
python3-cryptography, a fleet transition's signing bytes, and rendezvous placement
vectors, under internal/fleet/testdata and internal/fleettrial/testdata. Seeds are fixed and
Ed25519 is deterministic, so rerunning the script reproduces the committed files.

Needs: python3-cryptography.
"""

import copy
import hashlib
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixtures import ROOT, b64, canon_string, canon_time, labelled, private, public_raw, write  # noqa: E402

FLEET = os.path.join(ROOT, "internal", "fleet", "testdata")
TRIAL = os.path.join(ROOT, "internal", "fleettrial", "testdata")
ZERO_TIME = "0001-01-01T00:00:00Z"

# Schemas: (name, type, omit when empty). Types: "int", "bool", "str", "time", "bytes"
# (standard base64 text, written as given), ("rec", schema), ("list", elem) written as []
# when absent, ("nlist", elem) written as null when absent.
POLICY = [("policyId", "str", False), ("policyRevision", "int", False), ("whitelistDigest", "str", False)]
ENDPOINT = [("kind", "str", False), ("family", "str", False), ("addr", "str", False), ("port", "int", False),
            ("proto", "str", False), ("peerKey", "str", True)]
CAPACITY = [("activeSessions", "int", False), ("sessionLimit", "int", False), ("admissionOpen", "bool", False),
            ("draining", "bool", False), ("overload", "bool", False), ("transportClasses", ("list", "str"), True),
            ("observedAt", "time", False)]
FRESHNESS = [("observedAt", "time", False), ("maxAge", "int", False)]
NODE = [("nodeId", "str", False), ("nodePublicKey", "str", False), ("endpoints", ("nlist", ("rec", ENDPOINT)), False),
        ("transports", ("nlist", "str"), False), ("state", "str", False), ("capacity", ("rec", CAPACITY), False),
        ("weight", "int", False), ("region", "str", True), ("providerDomain", "str", True),
        ("policyCompatibility", ("rec", POLICY), False), ("healthFreshness", ("rec", FRESHNESS), False),
        ("enrolledAtRevision", "int", False)]
ASSIGNMENT = [("mode", "str", False), ("scope", "str", False), ("primaryNodeId", "str", True),
              ("backupNodeIds", ("list", "str"), True), ("candidates", "int", False), ("policy", ("rec", POLICY), False),
              ("rebalanceAfter", "time", False)]
LINEAGE = [("clusterId", "str", False), ("issuerEpoch", "int", False), ("instance", "str", False),
           ("authority", "str", True)]
LINEAGE_TRANSITION = [("schemaVersion", "int", False), ("kind", "str", False), ("clusterId", "str", False),
                      ("fromEpoch", "int", False), ("fromInstance", "str", False), ("fromAuthority", "str", True),
                      ("toAuthority", "str", True), ("fromCounterAtHandover", "int", False), ("toEpoch", "int", False),
                      ("toInstance", "str", False), ("reason", "str", False), ("issuedAt", "time", False),
                      ("notBefore", "opttime", True), ("expiresAt", "opttime", True), ("signature", "nbytes", False)]
DOCUMENT = [("schemaVersion", "int", False), ("kind", "str", False), ("clusterId", "str", False),
            ("lineage", ("rec", LINEAGE), False), ("revision", "int", False), ("issuedAt", "time", False),
            ("expiresAt", "time", False), ("policyId", "str", False), ("policyRevision", "int", False),
            ("nodes", ("list", ("rec", NODE)), False), ("assignment", ("rec", ASSIGNMENT), False),
            ("lineageTransitions", ("list", ("rec", LINEAGE_TRANSITION)), True), ("signerId", "str", False),
            ("signature", "bytes", True)]
TRANSITION = [("schemaVersion", "int", False), ("kind", "str", False), ("clusterId", "str", False),
              ("fromRevision", "int", False), ("toRevision", "int", False), ("fromNodeId", "str", False),
              ("fromNodeKey", "str", True), ("toNodeId", "str", False), ("toNodeKey", "str", False),
              ("scope", "str", False), ("policy", ("rec", POLICY), False), ("issuedAt", "time", False),
              ("expiresAt", "time", False), ("reason", "str", False), ("signerId", "str", False),
              ("signature", "bytes", True)]


def empty(kind, v):
    if v is None:
        return True
    if kind in ("int", "bool"):
        return not v
    if kind in ("str", "bytes"):
        return v == ""
    if isinstance(kind, tuple) and kind[0] in ("list", "nlist"):
        return len(v) == 0
    return False


def encode(kind, v):
    if kind == "int":
        return str(v or 0)
    if kind == "bool":
        return "true" if v else "false"
    if kind == "str":
        return canon_string(v or "")
    if kind == "time":
        return canon_time(v or ZERO_TIME)
    if kind == "opttime":
        return "null" if v is None else canon_time(v)
    if kind == "bytes":
        return '"%s"' % (v or "")
    if kind == "nbytes":
        return "null" if v is None else '"%s"' % v
    tag, inner = kind
    if tag == "rec":
        return record(inner, v or {})
    if tag in ("list", "nlist"):
        if v is None:
            return "null" if tag == "nlist" else "[]"
        return "[" + ",".join(encode(inner, x) for x in v) + "]"
    raise ValueError(kind)


def record(schema, obj):
    parts = []
    for name, kind, omit in schema:
        v = obj.get(name)
        if omit and empty(kind, v):
            continue
        parts.append(canon_string(name) + ":" + encode(kind, v))
    return "{" + ",".join(parts) + "}"


def document_canonical(doc, revision=None):
    d = copy.deepcopy(doc)
    d.pop("signature", None)
    d["schemaVersion"] = 1
    d["kind"] = "numir.fleet.document"
    d["nodes"] = sorted(d["nodes"], key=lambda n: n["nodeId"].encode())
    if revision is not None:
        d["revision"] = revision
    return record(DOCUMENT, d).encode()


def digest(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()


def signature_doc(kid, payload):
    return json.dumps({
        "schemaVersion": 1, "kind": "numir.signature", "alg": "ed25519", "keyId": kid,
        "digest": digest(payload), "sig": b64(private(kid).sign(payload)), "signedAt": "2026-01-01T00:00:00Z",
    }, indent=2)


def sign_document(doc, kid, named=None):
    """Signs with key kid; named, when given, is the signerId the document claims."""
    d = copy.deepcopy(doc)
    d["signerId"] = named or kid
    sb = labelled("numir.fleet.document.v1", document_canonical(d))
    assert len(sb) == 56
    d["signature"] = b64(signature_doc(kid, sb).encode())
    return d, sb


def store(keys):
    entries = [{"keyId": kid, "alg": "ed25519", "publicKey": b64(public_raw(kid)), "status": status}
               for kid, status in keys]
    return json.dumps({"schemaVersion": 1, "kind": "numir.truststore", "version": 3,
                       "updatedAt": "2026-01-01T00:00:00Z", "keys": entries}, indent=2) + "\n"


def node(nid, domain, weight=10, state="active", **extra):
    n = {
        "nodeId": nid, "nodePublicKey": "pk-" + nid,
        "endpoints": [{"kind": "awg", "family": "ip4", "addr": "192.0.2.%d" % (len(nid) + 10), "port": 51820,
                       "proto": "udp"},
                      {"kind": "issuer", "family": "ip6", "addr": "2001:db8::%x" % (len(nid) + 1), "port": 443,
                       "proto": "tcp", "peerKey": "peer-" + nid}],
        "transports": ["awg", "ntls"], "state": state,
        "capacity": {"activeSessions": 10, "sessionLimit": 100, "admissionOpen": True, "draining": False,
                     "overload": False, "observedAt": "2026-01-01T00:00:00Z"},
        "weight": weight, "providerDomain": domain,
        "policyCompatibility": {"policyId": "pol-ru", "policyRevision": 4, "whitelistDigest": "sha256:aaaa"},
        "healthFreshness": {"observedAt": "2026-01-01T00:00:00Z", "maxAge": 3600 * 10**9},
        "enrolledAtRevision": 1,
    }
    n.update(extra)
    return n


def base_document(revision=1, epoch=1, instance="inst-one"):
    return {
        "schemaVersion": 1, "kind": "numir.fleet.document", "clusterId": "eu1",
        "lineage": {"clusterId": "eu1", "issuerEpoch": epoch, "instance": instance, "authority": "fleet:eu"},
        "revision": revision, "issuedAt": "2026-01-01T03:00:00+03:00", "expiresAt": "2026-03-01T00:00:00.250Z",
        "policyId": "pol-ru", "policyRevision": 4,
        "nodes": [
            node("n-delta", "dom-b", weight=5, region="<eu & north>"),
            node("n-alpha", "dom-a", weight=20),
            node("n-gone", "dom-c", weight=0, state="unavailable", endpoints=None, transports=None),
            node("n-charlie", "", weight=7, state="draining",
                 capacity={"activeSessions": 100, "sessionLimit": 100, "admissionOpen": False, "draining": True,
                           "overload": True, "transportClasses": ["bulk"], "observedAt": "2026-01-01T00:00:00Z"}),
        ],
        "assignment": {"mode": "derived", "scope": "*", "backupNodeIds": ["n-delta"], "candidates": 3,
                       "policy": {"policyId": "pol-ru", "policyRevision": 4, "whitelistDigest": "sha256:aaaa"}},
        "unknownTopLevel": {"dropped": True},
    }


def lineage_transition(kid):
    t = {"schemaVersion": 1, "kind": "numir.lineage.transition", "clusterId": "eu1", "fromEpoch": 1,
         "fromInstance": "inst-one", "fromAuthority": "fleet:eu", "fromCounterAtHandover": 9, "toEpoch": 2,
         "toInstance": "inst-two", "reason": "issuer moved", "issuedAt": "2026-01-02T00:00:00Z"}
    canonical = dict(t)
    canonical["signature"] = None
    sb = labelled("numir.lineage.transition.v1", record(LINEAGE_TRANSITION, canonical).encode())
    assert len(sb) == 60
    t["signature"] = b64(private(kid).sign(sb))
    return t


def case(name, doc, sb=None):
    canonical = document_canonical(doc)
    signing = labelled("numir.fleet.document.v1", canonical)
    if sb is not None:
        assert sb == signing
    return {"name": name, "json": json.dumps(doc, ensure_ascii=False), "canonical": canonical.decode(),
            "signingBytes": signing.hex(), "digest": digest(signing),
            "bodyDigest": digest(b"numir.fleet.document.body.v1\n" + document_canonical(doc, revision=0))}


def main():
    write(os.path.join(FLEET, "store.json"), store([("f-active", "active"), ("f-other", "next")]))

    cases = []
    signed, sb = sign_document(base_document(), "f-active")
    cases.append(case("base", signed, sb))
    shuffled = copy.deepcopy(signed)
    shuffled["nodes"] = list(reversed(shuffled["nodes"]))
    cases.append(case("base-reordered", shuffled, sb))
    rev2, sb2 = sign_document(base_document(revision=2), "f-active")
    cases.append(case("revision-2", rev2, sb2))
    migrated = base_document(revision=3, epoch=2, instance="inst-two")
    migrated["lineageTransitions"] = [lineage_transition("f-active")]
    migrated, sb3 = sign_document(migrated, "f-active")
    cases.append(case("migrated", migrated, sb3))
    impostor, sb4 = sign_document(base_document(), "f-other", named="f-active")
    cases.append(case("signed-by-other", impostor, sb4))
    pinned = base_document(revision=5)
    pinned["assignment"].update({"mode": "pinned", "primaryNodeId": "n-delta", "scope": "client:dev-1"})
    pinned, sb5 = sign_document(pinned, "f-active")
    cases.append(case("pinned-for-dev-1", pinned, sb5))

    transition = {"schemaVersion": 1, "kind": "numir.fleet.transition", "clusterId": "eu1", "fromRevision": 4,
                  "toRevision": 5, "fromNodeId": "n-alpha", "toNodeId": "n-delta", "toNodeKey": "pk-n-delta",
                  "scope": "client:dev-1", "policy": {"policyId": "pol-ru", "policyRevision": 4},
                  "issuedAt": "2026-01-05T00:00:00Z", "expiresAt": "2026-01-06T00:00:00Z", "reason": "rebalance <&>",
                  "signerId": "f-active"}
    tsb = labelled("numir.fleet.transition.v1", record(TRANSITION, transition).encode())
    assert len(tsb) == 58
    signed_t = dict(transition, signature=b64(signature_doc("f-active", tsb).encode()))
    fixtures = {"documents": cases,
                "transition": {"json": json.dumps(signed_t), "signingBytes": tsb.hex(), "digest": digest(tsb)}}
    write(os.path.join(FLEET, "documents.json"), json.dumps(fixtures, indent=2, ensure_ascii=False) + "\n")

    vectors = []
    for client in ("dev-1", "dev-2", "ü-client"):
        for cluster in ("eu1", ""):
            for nid, weight in (("n-alpha", 20), ("n-delta", 5), ("node with space", 1)):
                h = hashlib.sha256()
                for field in (b"numir.fleet.hrw.v1", cluster.encode(), client.encode(), nid.encode()):
                    h.update(len(field).to_bytes(8, "big") + field)
                bits = int.from_bytes(h.digest()[:8], "big") >> 11
                u = bits * 2.0 ** -53
                vectors.append({"client": client, "cluster": cluster, "node": nid, "weight": weight,
                                "unitBits": bits, "score": (weight / -math.log(u)).hex()})
    write(os.path.join(FLEET, "rendezvous.json"), json.dumps(vectors, indent=2, ensure_ascii=False) + "\n")

    # Documents for the trial scenarios: one lineage, revisions 1 to 3 and a second
    # revision 2 with other content.
    write(os.path.join(TRIAL, "store.json"), store([("f-active", "active"), ("f-next", "next")]))
    trial_docs = {}
    for name, revision, weight in (("rev1", 1, 20), ("rev2", 2, 20), ("rev2b", 2, 21), ("rev3", 3, 20)):
        d = base_document(revision=revision)
        d["nodes"][1]["weight"] = weight
        d, _ = sign_document(d, "f-active")
        trial_docs[name] = json.dumps(d)
    write(os.path.join(TRIAL, "documents.json"), json.dumps(trial_docs, indent=2) + "\n")
    print("fleet fixtures written")


if __name__ == "__main__":
    sys.exit(main())
