#!/usr/bin/env python3
"""Independent signer for the client configuration document fixtures.

Writes, under internal/clientgen/testdata: a trust store, a set of configuration documents
signed with python3-cryptography (each tampered copy is re-signed, so that it reaches the
check it is meant for), and cases.json, which names for each document the verification
input and the expected outcome. The expected activation identifiers are computed here from
a canonical encoder written from the rules, independently of the C++ writer. Seeds are
fixed and Ed25519 is deterministic, so rerunning reproduces the committed files.

Needs: python3-cryptography. Optional: golang-go (the canonical bytes are then also produced
by Go's encoding/json through clientgen_canon.go and must agree byte for byte).
"""

import base64
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixtures import (ROOT, b64, canon_string, canon_time, canon_transition, labelled, private,  # noqa: E402
                           public_raw, write)

OUT = os.path.join(ROOT, "internal", "clientgen", "testdata")
NOW = "2026-03-10T12:00:00Z"

# ---- client id (the enrolment rule, written out here) ----

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def client_id_for(key_text):
    h = hashlib.sha256(b"numir.enrol.clientid.v1:" + key_text.strip().encode()).digest()[:10]
    n = int.from_bytes(h, "big")
    return "c_" + "".join(CROCKFORD[(n >> (75 - 5 * i)) & 31] for i in range(16))


# ---- canonical JSON of a document (omit rules per member) ----

def compact_raw(text):
    """A raw value without white space outside strings, <>& and U+2028/U+2029 escaped."""
    out, in_str, esc = [], False, False
    for ch in text:
        if in_str:
            if esc:
                esc = False
                out.append(ch)
            elif ch == "\\":
                esc = True
                out.append(ch)
            elif ch == '"':
                in_str = False
                out.append(ch)
            elif ch in "<>&" or ch in "\u2028\u2029":
                out.append("\\u%04x" % ord(ch))
            else:
                out.append(ch)
        elif ch == '"':
            in_str = True
            out.append(ch)
        elif ch not in " \t\r\n":
            out.append(ch)
    return "".join(out)


O = True  # omitted when empty

ENDPOINT = [("family", "str"), ("addr", "str"), ("port", "int"), ("proto", "str", O)]
IDENTITY = [("publicKey", "str"), ("keyVersion", "int"), ("addresses", ("list", "str"), O), ("nodeId", "str", O),
            ("notAfter", "opttime", O)]
ENGINE = [("jc", "int"), ("jmin", "int"), ("jmax", "int"), ("s1", "int"), ("s2", "int"), ("h1", "int"),
          ("h2", "int"), ("h3", "int"), ("h4", "int"), ("keepalive", "int", O), ("fwMark", "int", O)]
RUNG = [("id", "str"), ("kind", "str"), ("order", "int"), ("schemaVersion", "int"), ("required", "bool"),
        ("requiredCapabilities", ("list", "str"), O), ("ingress", ENDPOINT), ("engine", ("opt", ENGINE), O),
        ("nodeId", "str", O), ("publicKey", "str", O), ("opaqueConfig", "raw", O)]
TARGET = [("id", "str"), ("kind", "str"), ("target", "str", O), ("server", "str", O), ("name", "str", O),
          ("sizes", ("list", "int"), O), ("failureDomain", "str", O), ("optional", "bool", O)]
HEALTH = [("intervalSeconds", "int"), ("timeoutSeconds", "int"), ("handshakeMaxAgeSeconds", "int"),
          ("local", ("list", TARGET), O), ("tunnel", ("list", TARGET), O), ("product", ("list", TARGET), O)]
FAILOVER = [(n, "int") for n in ("failuresToTrip", "successesToRecover", "cooldownSeconds",
                                 "returnToPrimaryAfterSeconds", "flapWindowSeconds", "flapThreshold",
                                 "holdDownSeconds", "backoffInitialSeconds", "backoffMaxSeconds",
                                 "resumeGraceSeconds")]
KILL = [("mode", "str"), ("allowLan", "bool"), ("rotationWindowSeconds", "int"),
        ("bootstrapEndpoints", ("list", ENDPOINT), O)]
DNS = [("mode", "str"), ("servers", ("list", "str"), O)]
MTU = [("value", "int"), ("probe", "bool"), ("floor", "int", O)]
ANTI = [("minGeneration", "int"), ("minRevision", "int")]
LINEAGE = [("clusterId", "str"), ("issuerEpoch", "int"), ("instance", "str"), ("authority", "str", O)]
TRANSITION = [("schemaVersion", "int"), ("kind", "str"), ("clusterId", "str"), ("fromEpoch", "int"),
              ("fromInstance", "str"), ("fromAuthority", "str", O), ("toAuthority", "str", O),
              ("fromCounterAtHandover", "int"), ("toEpoch", "int"), ("toInstance", "str"), ("reason", "str"),
              ("issuedAt", "time"), ("notBefore", "opttime", O), ("expiresAt", "opttime", O),
              ("signature", "bytes")]
DOCUMENT = [("schemaVersion", "int"), ("kind", "str"), ("clientId", "str"), ("generation", "int"),
            ("revision", "int"), ("publicationRevision", "int", O), ("sourceStateHash", "str", O),
            ("producedAt", "time"), ("issuedAt", "time"), ("notBefore", "time"), ("expiresAt", "time"),
            ("nonce", "str"), ("minClientVersion", "str", O), ("trustBundleVersion", "int"),
            ("clientIdentity", IDENTITY), ("serverIdentity", IDENTITY), ("transports", ("list", RUNG)),
            ("unknownTransportPolicy", "str"), ("minViableLadder", "int"), ("health", HEALTH),
            ("failover", FAILOVER), ("killSwitch", KILL), ("dns", DNS), ("mtu", MTU), ("antiRollback", ANTI),
            ("emergencyDisable", "bool"), ("disableReason", "str", O), ("lineage", LINEAGE),
            ("lineageTransitions", ("list", TRANSITION), O)]

ZERO_TIME = "0001-01-01T00:00:00Z"


def empty(kind, v):
    return v is None or v == "" or v == 0 or v is False or v == []


def canon(kind, v):
    if isinstance(kind, list):
        v = v or {}
        parts = []
        for f in kind:
            name, k, omit = f[0], f[1], len(f) > 2
            x = v.get(name)
            if omit and k not in ("time",) and not isinstance(k, list) and empty(k, x):
                continue
            parts.append(canon_string(name) + ":" + canon(k, x))
        return "{" + ",".join(parts) + "}"
    if isinstance(kind, tuple):
        if kind[0] == "list":
            return "null" if v is None else "[" + ",".join(canon(kind[1], e) for e in v) + "]"
        if kind[0] == "opt":
            return "null" if v is None else canon(kind[1], v)
    if kind == "int":
        return str(v or 0)
    if kind == "bool":
        return "true" if v else "false"
    if kind == "str":
        return canon_string(v or "")
    if kind in ("time", "opttime"):
        return canon_time(v or ZERO_TIME)
    if kind == "raw":
        return compact_raw(v)
    if kind == "bytes":
        return "null" if v is None else '"%s"' % v
    raise ValueError(kind)


def activation_id(doc):
    c = copy.deepcopy(doc)
    for k in ("generation", "revision", "publicationRevision"):
        c[k] = 0
    c["sourceStateHash"] = ""
    c["nonce"] = ""
    for k in ("producedAt", "issuedAt", "notBefore", "expiresAt"):
        c[k] = ZERO_TIME
    c["antiRollback"] = {"minGeneration": 0, "minRevision": 0}
    for ident in ("clientIdentity", "serverIdentity"):
        c[ident].pop("notAfter", None)
    rungs = sorted(c.get("transports") or [], key=lambda r: (r["order"], r["id"].encode()))
    c["transports"] = rungs or None
    text = canon(DOCUMENT, c).encode()
    return "act1:" + hashlib.sha256(text).hexdigest(), text


def go_canonical(texts):
    """The canonical bytes of each document text from Go's encoding/json, or None without Go."""
    go = shutil.which("go") or ("/usr/lib/go-1.19/bin/go" if os.path.exists("/usr/lib/go-1.19/bin/go") else None)
    if go is None:
        return None
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, GO111MODULE="off", GOCACHE=cache)
        res = subprocess.run([go, "run", os.path.join(os.path.dirname(os.path.abspath(__file__)), "clientgen_canon.go")],
                             input=json.dumps(texts).encode(), capture_output=True, env=env, check=True)
    return [bytes.fromhex(h) for h in json.loads(res.stdout)]


# ---- documents ----

DEVICE_KEY = b64(public_raw("cg-device"))
SERVER_KEY = b64(public_raw("cg-server"))

AWG_PAYLOAD = """{ "version": 2, "profileId": "fra-2",
  "params": { "jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 20, "s3": 0, "s4": 0,
              "h1": 1001, "h2": 2002, "h3": 3003, "h4": 4004,
              "i1": "<b 0x0102> <t> <r 10>", "i2": "<rc 8>&<rd 4>\u2028" } }"""

NTLS_PAYLOAD = json.dumps({
    "version": 2,
    "endpoints": [{"id": "fra-relay", "addr": "198.51.100.20", "port": 443,
                   "spkiSha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}],
    "psk": "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ=",
    "alpn": ["h2", "http/1.1"],
})

ENGINE_BLOCK = {"jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 20, "h1": 1001, "h2": 2002, "h3": 3003,
                "h4": 4004, "keepalive": 25}


def base_document():
    return {
        "schemaVersion": 1,
        "kind": "numir.clientgen",
        "clientId": client_id_for(DEVICE_KEY),
        "generation": 3,
        "revision": 2,
        "publicationRevision": 41,
        "sourceStateHash": "sha256:feedface",
        "producedAt": "2026-03-01T00:00:00.250Z",
        "issuedAt": "2026-03-01T00:00:01Z",
        "notBefore": "2026-03-01T00:00:00Z",
        "expiresAt": "2026-04-01T03:00:00+03:00",
        "nonce": "n-4f1c2a",
        "minClientVersion": "2.0.8",
        "trustBundleVersion": 7,
        "clientIdentity": {"publicKey": DEVICE_KEY, "keyVersion": 1,
                           "addresses": ["10.66.0.7/32", "fd00:66::7/128"], "notAfter": "2027-01-01T00:00:00Z"},
        "serverIdentity": {"publicKey": SERVER_KEY, "keyVersion": 3, "nodeId": "node-fra-1"},
        "transports": [
            {"id": "ntls-fra", "kind": "ntls", "order": 1, "schemaVersion": 2, "required": False,
             "requiredCapabilities": ["ntls.v2"],
             "ingress": {"family": "v4", "addr": "198.51.100.20", "port": 443, "proto": "tcp"},
             "engine": dict(ENGINE_BLOCK), "opaqueConfig": NTLS_PAYLOAD},
            {"id": "awg-fra", "kind": "awg", "order": 0, "schemaVersion": 2, "required": True,
             "requiredCapabilities": ["awg.v2", "awg.opaque.v1"],
             "ingress": {"family": "v4", "addr": "198.51.100.10", "port": 51820},
             "engine": dict(ENGINE_BLOCK), "opaqueConfig": AWG_PAYLOAD},
            {"id": "quic-fra", "kind": "quic", "order": 2, "schemaVersion": 1, "required": False,
             "ingress": {"family": "v6", "addr": "2001:db8::10", "port": 443, "proto": "udp"},
             "engine": dict(ENGINE_BLOCK), "nodeId": "node-fra-2"},
        ],
        "unknownTransportPolicy": "skip",
        "minViableLadder": 2,
        "health": {"intervalSeconds": 30, "timeoutSeconds": 5, "handshakeMaxAgeSeconds": 180,
                   "tunnel": [{"id": "dns-a", "kind": "dns", "target": "10.66.0.1", "name": "example.com",
                               "failureDomain": "resolver-a"},
                              {"id": "tcp-b", "kind": "tcp", "target": "203.0.113.9:443",
                               "failureDomain": "origin-b"},
                              {"id": "mtu", "kind": "pmtu", "sizes": [1280, 1420], "optional": True}]},
        "failover": {"failuresToTrip": 3, "successesToRecover": 2, "cooldownSeconds": 30,
                     "returnToPrimaryAfterSeconds": 600, "flapWindowSeconds": 300, "flapThreshold": 4,
                     "holdDownSeconds": 120, "backoffInitialSeconds": 5, "backoffMaxSeconds": 300,
                     "resumeGraceSeconds": 20},
        "killSwitch": {"mode": "strict", "allowLan": True, "rotationWindowSeconds": 90,
                       "bootstrapEndpoints": [{"family": "v4", "addr": "203.0.113.1", "port": 443, "proto": "tcp"}]},
        "dns": {"mode": "tunnel", "servers": ["10.66.0.1"]},
        "mtu": {"value": 1380, "probe": True},
        "antiRollback": {"minGeneration": 2, "minRevision": 9},
        "emergencyDisable": False,
        "lineage": {"clusterId": "c1", "issuerEpoch": 5, "instance": "inst-five-aaaaaaaa", "authority": "fleet:eu"},
    }


def render(doc):
    """The document as JSON text, with opaqueConfig written as the raw value it holds."""
    doc = copy.deepcopy(doc)
    raws = {}
    for i, r in enumerate(doc.get("transports") or []):
        if "opaqueConfig" in r:
            marker = "@@RAW%d@@" % i
            raws['"%s"' % marker] = r["opaqueConfig"]
            r["opaqueConfig"] = marker
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    for marker, raw in raws.items():
        text = text.replace(marker, raw)
    return text.encode()


def signature_doc(kid, payload, signer=None):
    return json.dumps({
        "schemaVersion": 1, "kind": "numir.signature", "alg": "ed25519", "keyId": kid,
        "digest": "sha256:" + hashlib.sha256(payload).hexdigest(),
        "sig": b64(private(signer or kid).sign(payload)),
        "signedAt": "2026-03-01T00:00:02Z",
    }, indent=2).encode()


def make_store():
    keys = [{"keyId": "cg-active", "alg": "ed25519", "publicKey": b64(public_raw("cg-active")), "status": "active"},
            {"keyId": "cg-next", "alg": "ed25519", "publicKey": b64(public_raw("cg-next")), "status": "next"}]
    return json.dumps({"schemaVersion": 1, "kind": "numir.truststore", "version": 7,
                       "updatedAt": "2026-01-01T00:00:00Z", "keys": keys}, indent=2) + "\n"


OLDER = "clientgen: document is older than the stored generation"
MALFORMED = "clientgen: malformed document"
WINDOW = "clientgen: document is outside its validity window"

FLOOR_EPOCH5 = {"position": {"lineage": {"clusterId": "c1", "issuerEpoch": 5, "instance": "inst-five-aaaaaaaa",
                                         "authority": "fleet:eu"}, "counter": 40},
                "highestEpochSeen": 5, "seenInstances": {"5": "inst-five-aaaaaaaa"}}


def main():
    os.makedirs(OUT, exist_ok=True)
    write(os.path.join(OUT, "store.json"), make_store())
    cases = []
    canon_checks = []

    def add(name, doc=None, want=None, input=None, payload=None, sig=None, note=""):
        body = payload if payload is not None else render(doc)
        write(os.path.join(OUT, name + ".json"), body)
        write(os.path.join(OUT, name + ".sig"), sig(body) if callable(sig) else (sig or signature_doc("cg-active", body)))
        case = {"name": name, "input": input or {}, "want": want}
        if note:
            case["note"] = note
        if doc is not None:
            case["activationId"] = activation_id(doc)[0]
            canon_checks.append((name, body.decode(), activation_id(doc)[1]))
        cases.append(case)
        return body

    base = base_document()
    base_body = add("valid", base, {"sentinel": "", "keyId": "cg-active",
                                    "skipped": {"quic-fra": ["kind:quic"]}, "verdict": "advance", "why": ""},
                    {"floor": FLOOR_EPOCH5})
    write(os.path.join(OUT, "valid.canonical"), activation_id(base)[1])

    # Signed by the next key, verifying with an upper-case member name and trailing white space.
    d = base_document()
    nxt = render(d).replace(b'"nonce"', b'"NONCE"') + b"\n \t\n"
    add("next-key", payload=nxt, sig=lambda b: signature_doc("cg-next", b),
        want={"sentinel": "", "keyId": "cg-next", "skipped": {"quic-fra": ["kind:quic"]}})

    # The signature step, before any decoding.
    tampered = base_body.replace(b'"jc": 4', b'"jc": 5', 1)
    add("payload-changed", payload=tampered, sig=signature_doc("cg-active", base_body),
        want={"sentinel": "signing.ErrDigestMismatch",
              "text": "client generation signature: signing: digest does not match payload: payload=sha256:%s sig=sha256:%s"
                      % (hashlib.sha256(tampered).hexdigest(), hashlib.sha256(base_body).hexdigest())})
    add("forged", payload=base_body, sig=lambda b: signature_doc("cg-active", b, signer="cg-intruder"),
        want={"sentinel": "signing.ErrVerificationFailed",
              "text": "client generation signature: signing: signature verification failed: keyId=cg-active"})
    add("unknown-key", payload=base_body, sig=lambda b: signature_doc("cg-intruder", b),
        want={"sentinel": "signing.ErrUnknownKeyID",
              "text": "client generation signature: signing: unknown key id: cg-intruder"})
    add("empty-payload", payload=b"", sig=b"",
        want={"sentinel": "signing.ErrEmptyPayload",
              "text": "client generation signature: signing: refusing to verify an empty payload"})

    # Decoding.
    d = base_document()
    d["transports"][0]["ingress"]["weight"] = 3
    add("unknown-member", d, {"sentinel": "ErrMalformedDocument", "text": MALFORMED + ': json: unknown field "weight"'})
    d = base_document()
    d["transports"][1]["opaqueConfig"] = AWG_PAYLOAD.replace('"jc": 4', '"jc": 4, "notInSchema": 1')
    add("unknown-inside-opaque", d, {"sentinel": "", "keyId": "cg-active", "skipped": {"quic-fra": ["kind:quic"]}})
    add("trailing-value", payload=base_body + b"\n{}", want={"sentinel": "ErrMalformedDocument",
                                                             "text": MALFORMED + ": trailing data"})
    add("secret-syntax", payload=render(base).replace(b'"psk": "c2Vj', b'"psk": "c2Vj\\q'),
        want={"sentinel": "ErrMalformedDocument",
              "text": MALFORMED + ": invalid character in string escape code"},
        note="the reader's text must not quote the key's bytes")
    d = base_document()
    d["kind"] = "numir.fleet.document"
    add("wrong-kind", d, {"sentinel": "ErrMalformedDocument",
                          "text": MALFORMED + ': kind="numir.fleet.document" schemaVersion=1'})
    d = base_document()
    d["schemaVersion"] = 2
    add("schema-2", d, {"sentinel": "ErrMalformedDocument", "text": MALFORMED + ': kind="numir.clientgen" schemaVersion=2'})

    # Addressee.
    d = base_document()
    d["trustBundleVersion"] = 6
    add("older-trust-bundle", d, {"sentinel": "ErrOlderTrustBundle",
                                  "text": "clientgen: document names an older trust bundle than the device holds: "
                                          "document names 6, device holds 7"}, {"trustBundleVersion": 7})
    other = client_id_for("some other key")
    d = base_document()
    d["clientId"] = other
    add("wrong-client", d, {"sentinel": "ErrWrongClient",
                            "text": "clientgen: document is addressed to another client: " + other})
    d = base_document()
    d["clientIdentity"]["publicKey"] = SERVER_KEY
    add("wrong-device-key", d, {"sentinel": "ErrWrongDeviceKey",
                                "text": "clientgen: document is for a different device key"})
    d = base_document()
    d["nonce"] = "n-replayed"
    add("nonce-mismatch", d, {"sentinel": "ErrNonceMismatch",
                              "text": "clientgen: response nonce does not match the request"})

    # Validity window (now is 2026-03-10T12:00:00Z).
    d = base_document()
    d["notBefore"] = "2026-03-10T15:05:01+03:00"
    add("not-yet-valid", d, {"sentinel": "ErrNotYetValid", "also": "ErrOutsideWindow", "notBefore": d["notBefore"],
                             "text": WINDOW + ": notBefore 2026-03-10T15:05:01+03:00"})
    d = base_document()
    d["notBefore"] = "2026-03-10T12:05:00Z"
    add("not-before-at-skew", d, {"sentinel": "", "keyId": "cg-active", "skipped": {"quic-fra": ["kind:quic"]}})
    d = base_document()
    d["expiresAt"] = "2026-03-10T11:54:59Z"
    add("expired", d, {"sentinel": "ErrOutsideWindow", "text": WINDOW + ": expiresAt 2026-03-10T11:54:59Z"})

    # Re-issue and rollback (the valid document is 3.2).
    add("reissued", base, {"sentinel": "ErrOlderGeneration",
                           "text": OLDER + ": generation 3 revision 2 re-issued with different content"},
        {"haveGeneration": 3, "haveRevision": 2, "haveDigest": "sha256:" + "0" * 64},
        payload=base_body)
    add("older-revision", base, {"sentinel": "ErrOlderGeneration", "text": OLDER + ": offered 3.2, device holds 3.3"},
        {"haveGeneration": 3, "haveRevision": 3}, payload=base_body)
    d = base_document()
    d["antiRollback"]["minGeneration"] = 4
    add("own-floor", d, {"sentinel": "ErrOlderGeneration", "text": OLDER + ": document declares a floor of 4 and is 3"})

    # Lineage.
    rollback_floor = copy.deepcopy(FLOOR_EPOCH5)
    rollback_floor["position"]["lineage"].update({"issuerEpoch": 6, "instance": "inst-six-bbbbbbbb"})
    rollback_floor["highestEpochSeen"] = 6
    add("lineage-rollback", base, {
        "sentinel": "ErrOlderGeneration", "lineageRefusal": "lineage-rollback",
        "text": OLDER + ": lineage-rollback: epoch 5 is not above this device's current epoch 6 / highest seen 6. "
                        "An issuer restored from a backup resumes at an epoch the device has already left, and its "
                        "counter is not comparable with anything the device now holds (document at "
                        "fleet:eu@c1/e5/inst-fiv@41, device floor at fleet:eu@c1/e6/inst-six@40)"},
        {"floor": rollback_floor}, payload=base_body)

    # A migration 5 -> 6 through a transition signed by the store's next key.
    t = {"schemaVersion": 1, "kind": "numir.lineage.transition", "clusterId": "c1", "fromEpoch": 5,
         "fromInstance": "inst-five-aaaaaaaa", "fromAuthority": "fleet:eu", "fromCounterAtHandover": 41,
         "toEpoch": 6, "toInstance": "inst-six-bbbbbbbb", "reason": "planned <rotation> & move",
         "issuedAt": "2026-03-02T00:00:00Z"}
    t["signature"] = b64(private("cg-next").sign(labelled("numir.lineage.transition.v1", canon_transition(t))))
    d = base_document()
    d["lineage"] = {"clusterId": "c1", "issuerEpoch": 6, "instance": "inst-six-bbbbbbbb", "authority": "fleet:eu"}
    d["publicationRevision"] = 1
    d["lineageTransitions"] = [t]
    add("migration", d, {"sentinel": "", "keyId": "cg-active", "skipped": {"quic-fra": ["kind:quic"]},
                         "verdict": "migration", "why": "authorised migration fleet:eu/c1/e5 \u2192 fleet:eu/c1/e6"},
        {"floor": FLOOR_EPOCH5})
    d2 = copy.deepcopy(d)
    d2["lineageTransitions"][0]["signature"] = b64(private("cg-intruder").sign(
        labelled("numir.lineage.transition.v1", canon_transition(t))))
    add("migration-unsigned", d2, {
        "sentinel": "ErrOlderGeneration", "lineageRefusal": "unauthorised-migration",
        "text": OLDER + ": unauthorised-migration: transition 0 (5 \u2192 6): the lineage transition 5 -> 6 is "
                        "not signed by any key this device trusts: signing: signature verification failed: none of the 2 usable keys signed this payload (document at "
                        "fleet:eu@c1/e6/inst-six@1, device floor at fleet:eu@c1/e5/inst-fiv@40)"},
        {"floor": FLOOR_EPOCH5})

    d = base_document()
    del d["lineage"]
    add("no-lineage-with-floor", d, {
        "sentinel": "ErrOlderGeneration",
        "text": OLDER + ": this device holds a publication lineage (fleet:eu/c1/e5) and the document carries none; "
                        "a document without a lineage cannot be ordered against one that has it"},
        {"floor": FLOOR_EPOCH5, "legacyWindow": {"openedAt": "2026-03-10T00:00:00Z", "closedAt": ZERO_TIME}})
    add("no-lineage-window-closed", d, {
        "sentinel": "ErrOlderGeneration",
        "text": OLDER + ": this document carries no publication lineage and the legacy upgrade window opened at "
                        "2026-03-01T00:00:00Z and expired at 2026-03-04T00:00:00Z; a document that carries no "
                        "publication lineage is refused after the deadline"},
        {"legacyWindow": {"openedAt": "2026-03-01T00:00:00Z", "closedAt": ZERO_TIME}})
    add("no-lineage-older-publication", d, {
        "sentinel": "ErrOlderGeneration", "text": OLDER + ": document carries publication revision 41, device holds 42"},
        {"havePublicationRevision": 42})
    add("no-lineage-first", d, {"sentinel": "", "keyId": "cg-active", "skipped": {"quic-fra": ["kind:quic"]},
                                "verdict": "", "why": ""}, {"havePublicationRevision": 41})

    # Build version.
    d = base_document()
    d["minClientVersion"] = "2.0.10"
    add("build-too-old", d, {"sentinel": "ErrBuildTooOld",
                             "text": "clientgen: this client build is below minClientVersion: build 2.0.8, document "
                                     "requires 2.0.10"})

    # Capabilities: the default input declares every capability but the xray ones.
    d = base_document()
    d["transports"][0]["required"] = True
    d["transports"][0]["requiredCapabilities"] = ["ntls.v2", "xray.v1", "xray.xhttp.v1"]
    add("required-transport", d, {
        "sentinel": "ErrRequiredTransport",
        "text": "clientgen: a required transport needs a capability this build lacks: transport ntls-fra needs "
                "[xray.v1 xray.xhttp.v1]"})
    d = base_document()
    d["transports"][0]["requiredCapabilities"] = ["xray.v1"]
    add("no-viable-ladder", d, {
        "sentinel": "ErrNoViableLadder",
        "text": "clientgen: no viable ladder survives capability filtering: 1 rungs survive, minViableLadder is 2, "
                "primary supported=true"})

    # One engine profile for all rungs (the skipped rung counts too).
    d = base_document()
    d["transports"][2]["engine"]["h3"] = 3300
    d["transports"][2]["engine"]["keepalive"] = 10
    add("restart-class", d, {
        "sentinel": "ErrRestartClass",
        "text": "clientgen: the document's rungs disagree on device-scoped engine parameters, which would require an "
                "engine restart to move between them: rungs awg-fra and quic-fra differ on [h3]. A device moving "
                "between them would have to restart its engine, and this protocol has no candidate-runtime "
                "mechanism; declare one device-scoped profile for the whole document"})

    # Independent tunnel signals.
    d = base_document()
    d["health"]["tunnel"][1]["failureDomain"] = "resolver-a"
    add("shared-failure-domain", d, {
        "sentinel": "ErrMalformedDocument",
        "text": MALFORMED + ': every tunnel target shares failure domain "resolver-a"; one outage there would look '
                            "exactly like a dead tunnel and move the whole fleet"})

    # The issuer's switch: the document comes back with the refusal.
    d = base_document()
    d["emergencyDisable"] = True
    d["disableReason"] = "node compromised"
    add("emergency-disable", d, {"sentinel": "ErrEmergencyDisable", "withResult": True, "keyId": "cg-active",
                                 "text": "clientgen: emergency disable is set: node compromised"})

    # Activation identifier invariances.
    same = base_document()
    same.update({"generation": 9, "revision": 0, "publicationRevision": 77, "sourceStateHash": "",
                 "nonce": "n-other", "producedAt": "2026-05-05T05:05:05Z", "issuedAt": "2026-05-05T05:05:06Z",
                 "expiresAt": "2026-06-01T00:00:00Z", "antiRollback": {"minGeneration": 1, "minRevision": 0}})
    same["clientIdentity"]["notAfter"] = "2030-01-01T00:00:00-05:00"
    same["transports"].reverse()
    ids = {"same-content": activation_id(same)[0]}
    assert ids["same-content"] == activation_id(base)[0]
    moved = base_document()
    moved["transports"][1]["ingress"]["port"] = 51821
    ids["port-changed"] = activation_id(moved)[0]
    assert ids["port-changed"] != ids["same-content"]
    write(os.path.join(OUT, "same-content.json"), render(same))
    write(os.path.join(OUT, "port-changed.json"), render(moved))
    canon_checks.append(("same-content", render(same).decode(), activation_id(same)[1]))
    canon_checks.append(("port-changed", render(moved).decode(), activation_id(moved)[1]))
    go_out = go_canonical([t for _, t, _ in canon_checks])
    if go_out is not None:
        assert len(go_out) == len(canon_checks)
        for (name, _, mine), theirs in zip(canon_checks, go_out):
            assert mine == theirs, (name, mine, theirs)

    defaults = {"now": NOW, "clientId": base["clientId"], "deviceKey": DEVICE_KEY, "nonce": base["nonce"],
                "buildVersion": "2.0.8",
                "capabilities": ["awg.v1", "awg.v2", "awg.opaque.v1", "ntls.v1", "ntls.v2"]}
    manifest = {"defaults": defaults, "cases": cases, "activationIds": ids, "goChecked": go_out is not None}
    write(os.path.join(OUT, "cases.json"), json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
    print("%d clientgen fixtures written%s" % (len(cases), " (canonical bytes checked against Go)" if go_out else ""))


if __name__ == "__main__":
    sys.exit(main())
