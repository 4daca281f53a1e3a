"""Configuration sync routes of the test control plane: challenge, fetch and enrol, on doors
of their own ("sync-0", "sync-1", ...), each with its controls; the same doors serve the
fleet document of routes_fleet.py.

The fetch checks the device's signature (Ed25519 over the compact JSON of the other
members in name order) against the key the device enrolled or was registered with, and the
nonce against the ones this door handed out; it then serves a client configuration document
built from the configuration template and signed by the test trust store's key, minted for
the request or relayed from the door's last copy. Like a real control plane it keeps a
configuration's revision while nothing in it changes (the template, the controls that shape
the document): a device that holds that revision is answered
304, one that does not gets it minted afresh under the same revision; a change issues the
next revision.

Controls, per door, by POST /testcp/sync/control {"door": "sync-0", ...} on any listener
(a missing key keeps its value; {"door": ..., "reset": true} restores the defaults):
  status       answer the fetch with this status instead: 304, 401, 429 (Retry-After:
               retryAfter), 404 (a bare 404, no reason member), or any other
  challenge    "ok", "429" or "empty" (a challenge answer without a nonce)
  relayed      serve the last document minted anywhere as a relayed copy ("relayed": true)
  relayHeader  add "X-Numir-Doc-Source: relay" to the fetch answer
  window       "expired" or "notyet": the document's validity window lies in the past or
               the future
  disable      the document carries the emergency-disable flag (with disableReason)
  generation, revision   of the next document (default: what this door last issued to the
               device while the configuration is unchanged, else one above what the device holds)
  move         every fetch issues a new revision, also of an unchanged configuration
  epoch        the document's lineage issuer epoch (a lineage transition is not served)
  dateSkew     seconds added to this door's Date header and challenge serverTime
  stall        seconds the fetch holds the connection silent before closing it
POST /testcp/sync/device {"clientId", "deviceKeyPublic", "tunnelKeyPublic"} registers a
device without enrolment; GET /testcp/sync/log gives every fetch the doors answered, each
with the device's "tunnelKeyPublic".

--sync-template FILE mints from FILE instead of clientgen's valid.json (the lab names its own
node and rungs there); FILE is read at every fetch.

--sync-accept: the doors also answer POST /v1/fullcarry/acceptance (routes_accept.py's
request and document) for the devices they know, with the nonces of their own challenge,
signed under this plane's configuration key; with --carry the suite names this plane's own
targets on their port (routes_carry.py), so a client can run the acceptance against them.

--sync-catalogue FILE: the doors also answer POST /v1/servers/catalogue (the device's signed
request with a nonce of the door's own challenge) with the server catalogue in FILE, signed by
the test trust store's key; FILE is read at every request and holds {"revision": N,
"locations": [{"country", "city", "nodes", ...}]}. A location without "id" gets the public id
of its place, without "available" is available; the revision defaults to 41, and the catalogue
was issued an hour ago and expires in 23 hours.

Run alone: serve.py --sync-doors 3 --state DIR writes DIR/bundle.json (the bootstrap bundle
naming the doors, pinned to the shared certificate key, with the test trust store and the
test fleet trust store of routes_fleet.py as "fleetTrust") and
prints it on stdout as a line starting with "testcp-bundle: ".
"""

import base64
import datetime
import hashlib
import json
import os
import sys
import threading
import time

from cryptography.hazmat.primitives.asymmetric import ed25519

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TEMPLATE = os.path.join(ROOT, "internal", "clientgen", "testdata", "valid.json")
TRUST_STORE = os.path.join(ROOT, "internal", "clientgen", "testdata", "store.json")
KEY_ID = "cg-active"

LOCK = threading.Lock()
TEMPLATE_IN_USE = [TEMPLATE]  # --sync-template replaces it
CATALOGUE_IN_USE = [None]  # --sync-catalogue sets it
DEVICES = {}  # client id -> {"deviceKeyPublic", "tunnelKeyPublic"}
DOORS = {}  # door id -> state
FETCHES = []  # what the doors answered, in order
LAST_COPY = {}  # the last minted document, for relays: {"document", "signature", "by"}
ISSUED = {}  # client id -> {"generation", "revision", "shape"}: what the plane last issued it

DEFAULTS = {
    "status": 200, "challenge": "ok", "relayed": False, "relayHeader": False, "window": "",
    "disable": False, "generation": 0, "revision": 0, "epoch": 0, "dateSkew": 0, "stall": 0,
    "retryAfter": 60, "move": False,
}


def signing_key():
    # The test trust store's active key: the fixture generator's seed for its key id.
    seed = hashlib.sha256(("numir fixture key " + KEY_ID).encode()).digest()
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed)


def stamp(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sign_document(payload):
    sig = signing_key().sign(payload)
    doc = {
        "schemaVersion": 1, "kind": "numir.signature", "alg": "ed25519", "keyId": KEY_ID,
        "digest": "sha256:" + hashlib.sha256(payload).hexdigest(),
        "sig": base64.b64encode(sig).decode(), "signedAt": stamp(datetime.datetime.now(datetime.timezone.utc)),
    }
    return json.dumps(doc, indent=2).encode()


def canonical(obj):
    # Compact, members in name order, with the reference encoder's escapes.
    text = json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


def client_id_for(device_key_public):
    alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
    digest = hashlib.sha256(b"numir.enrol.clientid.v1:" + device_key_public.strip().encode()).digest()[:10]
    bits = int.from_bytes(digest, "big")
    return "c_" + "".join(alphabet[(bits >> (75 - 5 * i)) & 31] for i in range(16))


def verify_signed(body, device_key_public):
    """The request object when its "sig" verifies under the device key, else None."""
    try:
        obj = json.loads(body)
        sig = base64.b64decode(obj.pop("sig"), validate=True)
        key = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(device_key_public, validate=True))
        key.verify(sig, canonical(obj))
        return obj
    except Exception:
        return None


def door_of(h):
    name = getattr(h.server, "sync_door", None)
    if name is None:
        return None, dict(DEFAULTS, nonces=set())
    return name, DOORS[name]


def send_json(send, h, status, obj, headers=None):
    hdrs = {"Content-Type": "application/json"}
    hdrs.update(headers or {})
    send(h, status, json.dumps(obj).encode(), hdrs)


def serve_module():
    import sys
    return sys.modules.get("__main__")


def route_challenge(h, body):
    srv = serve_module()
    name, st = door_of(h)
    if st["challenge"] == "429":
        return send_json(srv.send, h, 429, {"reason": "rate-limited"}, {"Retry-After": str(st["retryAfter"])})
    nonce = "" if st["challenge"] == "empty" else base64.b64encode(os.urandom(16)).decode()
    if nonce:
        with LOCK:
            st["nonces"].add(nonce)
    t = datetime.datetime.fromtimestamp(time.time() + h.server.body_skew, datetime.timezone.utc)
    send_json(srv.send, h, 200, {"nonce": nonce, "serverTime": t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")})


def template_text(req):
    return open(TEMPLATE_IN_USE[0], "rb").read()


def issue(req, st, doc, text):
    """(generation, revision) of the configuration this fetch is answered with: the one issued
    before while its shape is unchanged, else the next one."""
    have = (int(req.get("haveGeneration", 0)), int(req.get("haveRevision", 0)))
    shape = hashlib.sha256(text + json.dumps([st["window"], st["disable"], st["epoch"]]).encode()).hexdigest()
    with LOCK:
        prev = ISSUED.get(req["clientId"])
        if prev and prev["shape"] == shape and not st["move"]:
            return prev["generation"], prev["revision"]
        generation = max(have[0], doc["generation"])
        revision = have[1] + 1 if generation == have[0] else doc["revision"]
        if prev and prev["generation"] == generation:
            revision = max(revision, prev["revision"] + 1)
        ISSUED[req["clientId"]] = {"generation": generation, "revision": revision, "shape": shape}
        return generation, revision


def unchanged_for(req, st):
    """Whether the device already holds what this plane would issue it now."""
    if st["generation"] or st["revision"] or st["move"]:
        return False
    text = template_text(req)
    generation, revision = issue(req, st, json.loads(text), text)
    return (int(req.get("haveGeneration", 0)), int(req.get("haveRevision", 0))) == (generation, revision)


def mint(req, st, device):
    text = template_text(req)
    doc = json.loads(text)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if st["window"] == "expired":
        issued, expires = now - datetime.timedelta(days=30), now - datetime.timedelta(days=2)
    elif st["window"] == "notyet":
        issued, expires = now + datetime.timedelta(days=2), now + datetime.timedelta(days=30)
    else:
        issued, expires = now - datetime.timedelta(minutes=5), now + datetime.timedelta(days=7)
    if st["generation"] or st["revision"]:
        have = (int(req.get("haveGeneration", 0)), int(req.get("haveRevision", 0)))
        generation = st["generation"] or max(have[0], doc["generation"])
        revision = st["revision"] or (have[1] + 1 if generation == have[0] else doc["revision"])
    else:
        generation, revision = issue(req, st, doc, text)
    doc.update({
        "clientId": req["clientId"], "nonce": req["nonce"], "generation": generation, "revision": revision,
        "producedAt": stamp(issued), "issuedAt": stamp(issued), "notBefore": stamp(issued),
        "expiresAt": stamp(expires), "emergencyDisable": bool(st["disable"]),
    })
    doc["antiRollback"] = {"minGeneration": min(doc["antiRollback"]["minGeneration"], generation),
                           "minRevision": doc["antiRollback"]["minRevision"]}
    if st["disable"]:
        doc["disableReason"] = "testcp"
    doc["clientIdentity"]["publicKey"] = device["tunnelKeyPublic"]
    doc["clientIdentity"]["notAfter"] = stamp(now + datetime.timedelta(days=365))
    if st["epoch"]:
        doc["lineage"]["issuerEpoch"] = st["epoch"]
    payload = json.dumps(doc, indent=2).encode()
    return payload, sign_document(payload)


def route_fetch(h, body):
    srv = serve_module()
    name, st = door_of(h)
    headers = {}
    if st["relayHeader"]:
        headers["X-Numir-Doc-Source"] = "relay"
    try:
        client_id = json.loads(body).get("clientId", "")
    except Exception:
        client_id = ""
    with LOCK:
        device = DEVICES.get(client_id)
    req = verify_signed(body, device["deviceKeyPublic"]) if device else None
    if req is None:
        return send_json(srv.send, h, 401, {"reason": "unknown-device"}, headers)
    with LOCK:
        fresh = req.get("nonce") in st["nonces"]
        st["nonces"].discard(req.get("nonce"))
    if not fresh:
        return send_json(srv.send, h, 400, {"reason": "stale-nonce"}, headers)
    if st["stall"]:
        time.sleep(st["stall"])
        h.close_connection = True
        return
    status = st["status"]
    with LOCK:
        FETCHES.append({"door": name, "request": req, "status": status,
                        "tunnelKeyPublic": device.get("tunnelKeyPublic", "")})
    if status == 200 and not st["relayed"] and unchanged_for(req, st):
        status = 304
        with LOCK:
            FETCHES[-1]["status"] = 304
    if status == 304:
        return srv.send(h, 304, b"", headers)
    if status == 404:
        return srv.send(h, 404, b"not here", headers)
    if status == 429:
        headers["Retry-After"] = str(st["retryAfter"])
        return send_json(srv.send, h, 429, {"reason": "rate-limited"}, headers)
    if status != 200:
        return send_json(srv.send, h, status, {"reason": "refused-by-testcp"}, headers)
    if st["relayed"] and LAST_COPY:
        with LOCK:
            copy_ = dict(LAST_COPY)
        answer = {"document": copy_["document"], "signature": copy_["signature"], "relayed": True,
                  "relayedBy": copy_["by"]}
        return send_json(srv.send, h, 200, answer, headers)
    payload, sig = mint(req, st, device)
    answer = {"document": base64.b64encode(payload).decode(), "signature": base64.b64encode(sig).decode(),
              "relayed": False, "relayedBy": ""}
    with LOCK:
        LAST_COPY.update({"document": answer["document"], "signature": answer["signature"], "by": name})
    send_json(srv.send, h, 200, answer, headers)


def route_enrol(h, body):
    # The enrolment doors of routes_enrol.py answer their own listeners.
    other = sys.modules.get("testcp_routes_enrol")
    if getattr(h.server, "sync_door", None) is None and other is not None:
        return other.route_enrol(h, body)
    srv = serve_module()
    name, st = door_of(h)
    if st["status"] == 429:
        return send_json(srv.send, h, 429, {"reason": "rate-limited"}, {"Retry-After": str(st["retryAfter"])})
    try:
        device_key = json.loads(body).get("deviceKeyPublic", "")
    except Exception:
        device_key = ""
    req = verify_signed(body, device_key) if device_key else None
    if req is None:
        return send_json(srv.send, h, 400, {"reason": "bad-signature"})
    client_id = client_id_for(device_key)
    with LOCK:
        already = client_id in DEVICES
        DEVICES[client_id] = {"deviceKeyPublic": device_key, "tunnelKeyPublic": req.get("tunnelKeyPublic", "")}
    send_json(srv.send, h, 200, {"clientId": client_id, "nodeId": "node-fra-1",
                                 "addresses": ["10.66.0.7/32", "fd00:66::7/128"], "alreadyEnrolled": already,
                                 "peerAdmitted": True, "peerReadyAfterSeconds": 0})


def route_accept(h, body):
    srv = serve_module()
    accept = sys.modules["testcp_routes_accept"]
    name, st = door_of(h)
    try:
        client_id = json.loads(body).get("clientId", "")
    except Exception:
        client_id = ""
    with LOCK:
        device = DEVICES.get(client_id)
    req = verify_signed(body, device["deviceKeyPublic"]) if device else None
    if req is None:
        return send_json(srv.send, h, 401, {"reason": "unknown-device"})
    with LOCK:
        fresh = req.get("nonce") in st["nonces"]
        st["nonces"].discard(req.get("nonce"))
    if not fresh:
        return send_json(srv.send, h, 400, {"reason": "stale-nonce"})
    if not accept.is_acceptance_request(req):
        return send_json(srv.send, h, 400, {"reason": "not-an-acceptance-request"})
    carry = h.server.accept_carry_port
    spec = accept.suite_at(carry) if carry else accept.suite()
    payload = accept.document_for(req, accept.DEFAULTS, spec)
    send_json(srv.send, h, 200, {"document": base64.b64encode(payload).decode(),
                                 "signature": base64.b64encode(sign_document(payload)).decode()})


def signed_by_device(h, body):
    """The door's state and the device's request when its signature and nonce hold, else an answer sent."""
    srv = serve_module()
    name, st = door_of(h)
    try:
        client_id = json.loads(body).get("clientId", "")
    except Exception:
        client_id = ""
    with LOCK:
        device = DEVICES.get(client_id)
    req = verify_signed(body, device["deviceKeyPublic"]) if device else None
    if req is None:
        send_json(srv.send, h, 401, {"reason": "unknown-device"})
        return None
    with LOCK:
        fresh = req.get("nonce") in st["nonces"]
        st["nonces"].discard(req.get("nonce"))
    if not fresh:
        send_json(srv.send, h, 400, {"reason": "stale-nonce"})
        return None
    return req


def catalogue_text(wanted):
    docs = sys.modules.get("testcp_routes_docs")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    locations = []
    for loc in wanted.get("locations", []):
        loc = dict(loc)
        if "id" not in loc:
            loc["id"] = docs.public_id(loc.get("country", "") + "\0" + loc.get("city", ""))
        loc.setdefault("available", True)
        locations.append(loc)
    cat = {
        "schemaVersion": 2, "kind": "numir.servers", "revision": int(wanted.get("revision", 41)),
        "issuedAt": stamp(now - datetime.timedelta(hours=1)), "expiresAt": stamp(now + datetime.timedelta(hours=23)),
        "locations": locations,
    }
    return json.dumps(cat, separators=(",", ":")).encode()


def route_catalogue(h, body):
    srv = serve_module()
    if signed_by_device(h, body) is None:
        return
    try:
        wanted = json.loads(open(CATALOGUE_IN_USE[0], encoding="utf-8").read())
    except (OSError, ValueError):
        return srv.send(h, 404, b"no catalogue here\n")
    text = catalogue_text(wanted)
    send_json(srv.send, h, 200, {"catalogue": base64.b64encode(text).decode(),
                                 "signature": base64.b64encode(sign_document(text)).decode()})


def route_control(h, body):
    srv = serve_module()
    try:
        ctl = json.loads(body or b"{}")
        name = ctl.pop("door")
        st = DOORS[name]
    except Exception:
        return srv.send(h, 400, b"name a door of this control plane\n")
    with LOCK:
        if ctl.pop("reset", False):
            st.update(DEFAULTS)
        for k, v in ctl.items():
            if k in DEFAULTS:
                st[k] = v
    for srv_ in getattr(h.server, "sync_servers", []):
        if srv_.sync_door == name:
            srv_.date_skew = srv_.body_skew = st["dateSkew"]
    send_json(srv.send, h, 200, {k: v for k, v in st.items() if k != "nonces"})


def route_device(h, body):
    srv = serve_module()
    try:
        d = json.loads(body)
        entry = {"deviceKeyPublic": d["deviceKeyPublic"], "tunnelKeyPublic": d["tunnelKeyPublic"]}
        client_id = d.get("clientId") or client_id_for(d["deviceKeyPublic"])
    except Exception:
        return srv.send(h, 400, b"deviceKeyPublic and tunnelKeyPublic are needed\n")
    with LOCK:
        DEVICES[client_id] = entry
        # A device registered afresh holds nothing this plane issued before.
        ISSUED.pop(client_id, None)
    send_json(srv.send, h, 200, {"clientId": client_id})


def route_log(h, body):
    with LOCK:
        log = list(FETCHES)
    send_json(serve_module().send, h, 200, log)


ROUTES = {
    "/v1/clientgen/challenge": route_challenge,
    "/v1/clientgen/fetch": route_fetch,
    "/v1/clientgen/enrol": route_enrol,
    "/testcp/sync/control": route_control,
    "/testcp/sync/device": route_device,
    "/testcp/sync/log": route_log,
}


def add_arguments(ap):
    ap.add_argument("--sync-doors", type=int, default=2, metavar="N",
                    help="configuration doors to open (sync-0, sync-1, ...)")
    ap.add_argument("--sync-template", metavar="FILE",
                    help="the configuration document the doors mint from (default: clientgen's valid.json)")
    ap.add_argument("--sync-accept", action="store_true",
                    help="the configuration doors also answer full-carry acceptance requests")
    ap.add_argument("--sync-catalogue", metavar="FILE",
                    help="the configuration doors also answer the server catalogue from FILE")


def start(rig):
    if rig.args.sync_template:
        TEMPLATE_IN_USE[0] = rig.args.sync_template
    fleet = sys.modules.get("testcp_routes_fleet")
    servers = []
    doors = []
    for i in range(rig.args.sync_doors):
        name = "sync-%d" % i
        srv = rig.listen(name, host=rig.args.host)
        srv.sync_door = name
        DOORS[name] = dict(DEFAULTS, nonces=set())
        if getattr(rig.args, "sync_catalogue", None):
            CATALOGUE_IN_USE[0] = rig.args.sync_catalogue
            srv.routes["/v1/servers/catalogue"] = route_catalogue
        if getattr(rig.args, "sync_accept", False):
            srv.routes["/v1/fullcarry/acceptance"] = route_accept
            srv.accept_carry_port = rig.info.get("carry", {}).get("ports", {}).get("carry", 0)
        if fleet is not None:
            fleet.door_opened(name)
        servers.append(srv)
        rig.info["ports"][name] = srv.server_address[1]
        doors.append({
            "id": name, "nodeId": "node-%s" % name, "roles": ["issuer", "fleet"], "family": "v4",
            "addr": rig.args.host if rig.args.host != "localhost" else "127.0.0.1",
            "port": srv.server_address[1], "proto": "tcp", "tlsPin": rig.info["pin"],
            "notBefore": "2026-01-01T00:00:00Z", "notAfter": "2036-01-01T00:00:00Z",
        })
    for srv in rig.servers:
        srv.sync_servers = servers
    bundle = {"doors": doors, "trust": json.loads(open(TRUST_STORE, encoding="utf-8").read())}
    if "fleetTrust" in rig.info:
        bundle["fleetTrust"] = rig.info["fleetTrust"]
    rig.info["syncBundle"] = bundle
    if rig.args.state:
        os.makedirs(rig.args.state, exist_ok=True)
        path = os.path.join(rig.args.state, "bundle.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(bundle, f, indent=2)
        os.replace(path + ".tmp", path)
        print("testcp-bundle: " + json.dumps(bundle, sort_keys=True), flush=True)
