"""Fleet document route of the test control plane: GET /v1/fleet/document on the
configuration doors ("sync-0", "sync-1", ...), a fleet document signed under a test fleet
trust store with the independent signer of tools/signfixtures (fleet_fixtures.py), so what
it serves is checked against the same rules as the committed fleet fixtures.

The document lists one node per configuration door, "node-<door>", whose issuer endpoint
is 192.0.2.<n+1>:443 (the address a test's bootstrap bundle gives door sync-<n>), under
cluster "eu1", policy "pol-ru" revision 4.

Controls, per door, by POST /testcp/fleet/control {"door": "sync-0", ...} on any listener;
"door": "*" sets every door (a missing key keeps its value; "reset": true restores the
defaults first):
  serve       "signed" (default), "404" (bare), "429" (Retry-After: retryAfter),
              "badsig" (a node's weight changed after signing), "stall" (silent for
              stall seconds, then closed)
  revision    of the document (default 1)
  epoch       lineage issuer epoch: 1 is instance "inst-one", 2 "inst-two"
  transition  carry the signed lineage transition 1 -> 2 (inst-one -> inst-two)
  primary     a node id: the assignment pins this node ("*" scope); "" derives it
  backups     backup node ids of the assignment
  domains     {"node-sync-0": "dom-x", ...}: provider domains (default "dom-<door>")
  regions     {"node-sync-1": "ru-mow", ...}: node regions (default none)
  window      "" or "expired" (past its survival deadline) or "notyet"
  doors       the door-set route GET /v1/fleet/doors: "404" (bare, the default; "signed" with
              --sync-door-set) or "stall"
With --sync-door-set ADDRS (comma-separated, one per configuration door in order) the doors
answer GET /v1/fleet/doors with a door set signed by "f-active" (lineage "eu1", as the fleet
document's) that names every configuration door at its address in ADDRS: the addresses
where a client outside reaches them (the lab's, where a proxy carries each door's port).
GET /testcp/fleet/log gives the doors asked for the fleet document, in order.

The fleet trust store (internal/fleettrial/testdata/store.json, whose "f-active" key signs
here) goes into rig.info["fleetTrust"]; with --state DIR it is also
written to DIR/fleet-trust.json (routes_sync.py puts it into bundle.json as "fleetTrust").
"""

import copy
import datetime
import json
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "signfixtures"))
import fleet_fixtures  # noqa: E402
import make_door_fixtures  # noqa: E402

SIGNER = "f-active"
TRUST_STORE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "internal", "fleettrial", "testdata", "store.json")
LOCK = threading.Lock()
FLEET = {}  # door -> controls
RIG = [None]
DOOR_SET = [None]  # with --sync-door-set: the doors' addresses, in order
ASKED = []  # doors asked for the fleet document, in order

DEFAULTS = {
    "serve": "signed", "revision": 1, "epoch": 1, "transition": False, "primary": "", "backups": [],
    "domains": {}, "regions": {}, "window": "", "stall": 5, "retryAfter": 60, "doors": "404",
}


def trust_store_text():
    # The fleet trial fixtures' store: the C++ fixtures verify under it what the same
    # independent signer made.
    return open(TRUST_STORE, encoding="utf-8").read()


def stamp(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sync_doors():
    mod = sys.modules.get("testcp_routes_sync")
    return sorted(getattr(mod, "DOORS", {}).keys(), key=lambda n: int(n.rsplit("-", 1)[1]))


def document(st):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if st["window"] == "expired":
        issued, expires = now - datetime.timedelta(days=60), now - datetime.timedelta(days=30)
    elif st["window"] == "notyet":
        issued, expires = now + datetime.timedelta(days=2), now + datetime.timedelta(days=9)
    else:
        issued, expires = now - datetime.timedelta(minutes=5), now + datetime.timedelta(days=7)
    doc = fleet_fixtures.base_document(revision=st["revision"], epoch=st["epoch"],
                                       instance="inst-one" if st["epoch"] == 1 else "inst-two")
    doc.pop("unknownTopLevel", None)
    nodes = []
    for i, name in enumerate(sync_doors()):
        nid = "node-" + name
        n = fleet_fixtures.node(nid, st["domains"].get(nid, "dom-" + name), weight=10)
        n["endpoints"] = [
            {"kind": "awg", "family": "ip4", "addr": "198.51.100.%d" % (i + 1), "port": 51820, "proto": "udp"},
            {"kind": "issuer", "family": "ip4", "addr": "192.0.2.%d" % (i + 1), "port": 443, "proto": "tcp"},
        ]
        if nid in st["regions"]:
            n["region"] = st["regions"][nid]
        n["capacity"]["observedAt"] = stamp(now)
        n["healthFreshness"]["observedAt"] = stamp(now)
        nodes.append(n)
    doc["nodes"] = nodes
    doc["issuedAt"], doc["expiresAt"] = stamp(issued), stamp(expires)
    assignment = {"mode": "derived", "scope": "*", "candidates": 3,
                  "policy": copy.deepcopy(doc["assignment"]["policy"]), "rebalanceAfter": stamp(issued)}
    if st["primary"]:
        assignment.update({"mode": "pinned", "primaryNodeId": st["primary"]})
    if st["backups"]:
        assignment["backupNodeIds"] = list(st["backups"])
    doc["assignment"] = assignment
    if st["transition"]:
        doc["lineageTransitions"] = [fleet_fixtures.lineage_transition(SIGNER)]
    signed, _ = fleet_fixtures.sign_document(doc, SIGNER)
    if st["serve"] == "badsig":
        signed["nodes"][0]["weight"] += 1
    return json.dumps(signed, ensure_ascii=False).encode()


def route_fleet_document(h, body):
    srv = sys.modules.get("__main__")
    name = getattr(h.server, "sync_door", None)
    if name is None or name not in FLEET:
        return srv.send(h, 404, b"not here")
    with LOCK:
        st = copy.deepcopy(FLEET[name])
        ASKED.append(name)
    if st["serve"] == "404":
        return srv.send(h, 404, b"not here")
    if st["serve"] == "429":
        return srv.send(h, 429, b'{"reason":"rate-limited"}',
                        {"Content-Type": "application/json", "Retry-After": str(st["retryAfter"])})
    if st["serve"] == "stall":
        return srv.hold(h, st["stall"])
    srv.send(h, 200, document(st), {"Content-Type": "application/json"})


def route_door_set(h, body):
    srv = sys.modules.get("__main__")
    name = getattr(h.server, "sync_door", None)
    with LOCK:
        st = copy.deepcopy(FLEET.get(name, DEFAULTS))
    if st["doors"] == "stall":
        return srv.hold(h, st["stall"])
    if st["doors"] == "signed" and DOOR_SET[0] is not None:
        return srv.send(h, 200, door_set(), {"Content-Type": "application/json"})
    srv.send(h, 404, b"not here")


def door_set():
    listed = []
    bundle = RIG[0].info.get("syncBundle", {})
    for d, addr in zip(bundle.get("doors", []), DOOR_SET[0]):
        d = dict(d, addr=addr)
        listed.append(d)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    s = {"schemaVersion": 1, "kind": "numir.fleet.doorset", "clusterId": "eu1",
         "lineage": {"clusterId": "eu1", "issuerEpoch": 1, "instance": "inst-one", "authority": "fleet:eu"},
         "revision": 1, "issuedAt": stamp(now - datetime.timedelta(minutes=5)),
         "expiresAt": stamp(now + datetime.timedelta(days=7)), "doors": listed, "signerId": SIGNER}
    return json.dumps(make_door_fixtures.sign_set(s, SIGNER)).encode()


def route_control(h, body):
    srv = sys.modules.get("__main__")
    try:
        ctl = json.loads(body or b"{}")
        name = ctl.pop("door")
        names = list(FLEET) if name == "*" else [name]
        for n in names:
            FLEET[n]  # noqa: B018 (a door of this control plane)
    except Exception:
        return srv.send(h, 400, b"name a door of this control plane\n")
    with LOCK:
        reset = ctl.pop("reset", False)
        for n in names:
            if reset:
                FLEET[n] = copy.deepcopy(DEFAULTS)
            for k, v in ctl.items():
                if k in DEFAULTS:
                    FLEET[n][k] = v
        out = {n: FLEET[n] for n in names}
    srv.send(h, 200, json.dumps(out).encode(), {"Content-Type": "application/json"})


def route_log(h, body):
    with LOCK:
        log = list(ASKED)
    sys.modules.get("__main__").send(h, 200, json.dumps(log).encode(), {"Content-Type": "application/json"})


def add_arguments(ap):
    ap.add_argument("--sync-door-set", metavar="ADDRS",
                    help="the configuration doors answer a signed door set naming them at ADDRS")


ROUTES = {
    "/v1/fleet/document": route_fleet_document,
    "/v1/fleet/doors": route_door_set,
    "/testcp/fleet/control": route_control,
    "/testcp/fleet/log": route_log,
}


def start(rig):
    # Runs before routes_sync.py's start (modules start in name order): the doors are not
    # open yet, so each door's controls are made when it is first named.
    rig.info["fleetTrust"] = json.loads(trust_store_text())
    RIG[0] = rig
    if getattr(rig.args, "sync_door_set", None):
        DOOR_SET[0] = rig.args.sync_door_set.split(",")
        DEFAULTS["doors"] = "signed"
    if rig.args.state:
        os.makedirs(rig.args.state, exist_ok=True)
        path = os.path.join(rig.args.state, "fleet-trust.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(trust_store_text())
        os.replace(path + ".tmp", path)


def door_opened(name):
    with LOCK:
        FLEET.setdefault(name, copy.deepcopy(DEFAULTS))
