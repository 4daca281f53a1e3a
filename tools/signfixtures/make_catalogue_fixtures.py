#!/usr/bin/env python3
"""Independent signer for the server catalogue and notices test fixtures.

Writes a trust store, signed catalogue answers (the envelope the control plane serves) and
signed notices documents, each refusal as its own tampered fixture, plus public-id vectors
computed with Python's hmac and base64, under internal/serverdir/testdata and
internal/notice/testdata. Signatures are made with python3-cryptography; seeds are fixed and
Ed25519 is deterministic, so rerunning the script reproduces the committed files.

Needs: python3-cryptography.
"""

import base64
import hashlib
import hmac
import json
import os

from make_fixtures import b64, private, public_raw, signature_doc, write

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVERDIR = os.path.join(ROOT, "internal", "serverdir", "testdata")
NOTICE = os.path.join(ROOT, "internal", "notice", "testdata")

SIGNED_AT = "2026-05-31T12:00:00Z"
KEY = "k-catalogue"
NEXT = "k-catalogue-next"
STRANGER = "k-stranger"  # never in the trust store


def store():
    s = {"schemaVersion": 1, "kind": "numir.truststore", "version": 1, "updatedAt": "2026-01-01T00:00:00Z",
         "keys": [{"keyId": KEY, "alg": "ed25519", "publicKey": b64(public_raw(KEY)), "status": "active"},
                  {"keyId": NEXT, "alg": "ed25519", "publicKey": b64(public_raw(NEXT)), "status": "next"}]}
    return json.dumps(s, indent=2) + "\n"


def catalogue(revision=7, issued="2026-05-31T12:00:00Z", expires="2026-06-02T00:00:00Z", locations=None):
    if locations is None:
        locations = [
            {"id": "loc_de1", "country": "DE", "city": "frankfurt", "nodes": ["n-de-1"], "available": True, "n": 1},
            {"id": "loc_de2", "country": "DE", "nodes": ["n-de-2", "n-de-3"], "available": False, "n": 2},
            {"id": "loc_nl", "country": "NL", "city": "amsterdam", "nodes": ["n-nl-1"], "available": True},
        ]
    return {"schemaVersion": 2, "kind": "numir.servers", "revision": revision, "issuedAt": issued,
            "expiresAt": expires, "locations": locations}


def envelope(body, kid=KEY, signed=None):
    """body: the catalogue's JSON bytes; signed: the bytes the signature covers."""
    sig = signature_doc(kid, body if signed is None else signed, SIGNED_AT).encode()
    return json.dumps({"catalogue": b64(body), "signature": b64(sig)}) + "\n"


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def catalogues():
    write(os.path.join(SERVERDIR, "store.json"), store())
    good = compact(catalogue())
    cases = {
        "good": envelope(good),
        "rev6": envelope(compact(catalogue(revision=6))),
        "rev7b": envelope(compact(catalogue(locations=[
            {"id": "loc_fi", "country": "FI", "nodes": ["n-fi-1"], "available": True}]))),
        "maxrev": envelope(compact(catalogue(revision=2**64 - 1))),
        "spaced": envelope(good + b" \n\t\r "),
        "nulllocations": envelope(compact(dict(catalogue(), locations=None))),
        # One refusal each.
        "tampered": envelope(good.replace(b'"n-nl-1"', b'"n-nl-9"'), signed=good),
        "stranger": envelope(good, kid=STRANGER),
        "unknowntop": envelope(compact(dict(catalogue(), extra=1))),
        "unknownnested": envelope(good.replace(b'"available":true,"n":1', b'"available":true,"n":1,"weight":3')),
        "duplicate": envelope(good.replace(b'"revision":7', b'"revision":9,"revision":7')),
        "trailing": envelope(good + b"}"),
        "future": envelope(compact(catalogue(issued="2026-06-01T00:10:01Z", expires="2026-06-03T00:00:00Z"))),
        "expired": envelope(compact(catalogue(issued="2026-05-20T00:00:00Z", expires="2026-05-31T00:00:00Z"))),
        "misnumbered": envelope(compact(catalogue(locations=[
            {"id": "loc_de1", "country": "DE", "nodes": ["a"], "available": True, "n": 0},
            {"id": "loc_de2", "country": "DE", "nodes": ["b"], "available": True, "n": 1}]))),
        "overflow": envelope(good.replace(b'"revision":7', b'"revision":18446744073709551616')),
    }
    for name, data in cases.items():
        write(os.path.join(SERVERDIR, "answer.%s.json" % name), data)
    write(os.path.join(SERVERDIR, "answer.notbase64.json"),
          json.dumps({"catalogue": "***", "signature": json.loads(cases["good"])["signature"]}) + "\n")


def public_ids():
    key = b"numir.serverdir.public-id.v1"
    assert len(key) == 28

    def enc(mac):
        return "loc_" + base64.b32encode(mac[:8]).decode().rstrip("=").lower()

    lines = ["# kind\targuments...\tid, from Python's hmac and base64"]
    for name in ["n-de-1", "cp-issuer-vie-1", "", "ноды-1"]:
        mac = hmac.new(key, b"numir.serverdir.door.v1\x00" + name.encode(), hashlib.sha256).digest()
        lines.append("door\t%s\t%s" % (name, enc(mac)))
    for country, city in [("DE", "frankfurt"), ("AT", "vienna"), ("GB", ""), ("NL", "amsterdam")]:
        msg = b"numir.serverdir.v1\x00" + country.encode() + b"\x00" + city.encode()
        mac = hmac.new(key, msg, hashlib.sha256).digest()
        lines.append("place\t%s\t%s\t%s" % (country, city, enc(mac)))
    write(os.path.join(SERVERDIR, "publicids.tsv"), "\n".join(lines) + "\n")


def notice_doc(**over):
    doc = {
        "kind": "numir.notice", "schema": 1,
        "issuedAt": "2026-05-31T00:00:00Z", "expiresAt": "2026-06-10T00:00:00Z",
        "notices": [{
            "id": "maint-1", "severity": "warning",
            "title": {"ru": "Плановые работы", "en": "Planned maintenance"},
            "body": {"ru": "Серверы в Германии недоступны\nс 02:00 до 04:00.", "en": "German servers are down\nfrom 02:00 to 04:00."},
            "endsAt": "2026-06-05T00:00:00Z", "platforms": ["android"], "action": "servers",
        }],
        "update": {"android": {"latestVersion": 208, "latestVersionName": "2.0.8", "minSupportedVersion": 200,
                               "importance": "recommended"}},
    }
    doc.update(over)
    return doc


def notices():
    write(os.path.join(NOTICE, "store.json"), store())
    good = (json.dumps(notice_doc(), indent=2, ensure_ascii=False) + "\n").encode()
    cases = {
        "good": (good, good, KEY),
        "tampered": (good.replace(b"04:00", b"05:00"), good, KEY),
        "stranger": (good, good, STRANGER),
        "invalid": ((json.dumps(notice_doc(schema=2)) + "\n").encode(),) * 2 + (KEY,),
        "expired": ((json.dumps(notice_doc(issuedAt="2026-05-01T00:00:00Z", expiresAt="2026-05-20T00:00:00Z",
                                           notices=[])) + "\n").encode(),) * 2 + (KEY,),
    }
    for name, (body, signed, kid) in cases.items():
        write(os.path.join(NOTICE, "notice.%s.json" % name), body)
        write(os.path.join(NOTICE, "notice.%s.sig" % name), signature_doc(kid, signed, SIGNED_AT))


if __name__ == "__main__":
    catalogues()
    public_ids()
    notices()
