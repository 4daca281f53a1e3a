"""Path authorities for the client's tests: listeners "paths-a" and "paths-b" that serve the
signed path policy (POST /v1/paths/policy) and take path reports (POST /v1/paths/report).

Both requests must come from a device registered with POST /testcp/devices {"clientId",
"deviceKeyPublic"}, verify under its key, and carry a nonce this listener's own challenge
handed out (once); the policy request must also name that key as "deviceKey". Otherwise the
answer is 401 {"reason": "unknown-device" | "bad-signature" | "wrong-device-key"} or 400
{"reason": "stale-nonce"}; a report answer larger than 262,144 bytes is 413.

The policy answer is the signed envelope {"mode": "v2", "reason", "cohort", "policy",
"signature", "revision", "expiresAt", "dropped"}: "policy" is the standard base64 of a JSON
policy naming the client id, the nonce and what the request asked for, "signature" the
standard base64 of a detached signature document over those bytes, made with the test paths
key (Ed25519 seed of 32 bytes 13, key id "k-paths").

Controls, per listener, by POST /testcp/paths/control {"door": "paths-a", ...} (a missing
key keeps its value; "reset": true restores the defaults and clears the log):
  challenge  "ok", "empty" (no nonce) or a status to answer the challenge with
  policy     the policy answer's status (200; 404 is a bare "not here")
  report     the report answer's status (200; 404 is a bare "not here")
  accepted   the "accepted" count to answer (null: the number of items)
  stall      seconds the policy or report request is held silent, then closed
  revision   the policy's revision
  split      0: GET /v1/policy/split is the shared route (routes_docs.py); else this bare status
POST /testcp/paths/log {"door": ...} gives what that listener received, in order: each challenge
and request with "path", "request" (the signed object without "sig") and "status".
"""

import base64
import datetime
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rigauth  # noqa: E402  (beside this file)

LISTENERS = ("paths-a", "paths-b")
PATHS_KEY = ("k-paths", bytes([13]) * 32)
REPORT_LIMIT = 262144
DEFAULTS = {"challenge": "ok", "policy": 200, "report": 200, "accepted": None, "stall": 0, "revision": 17,
            "split": 0}
DOORS = {}  # listener name -> rigauth.Door


def _checked(h, body, door, path):
    """The verified request, or None once an answer is sent."""
    req, why = rigauth.device_request(body)
    if req is None:
        door.note({"path": path, "request": None, "status": 401, "why": why})
        rigauth.send_json(h, 401, {"reason": why})
        return None
    if not door.take_nonce(req.get("nonce")):
        door.note({"path": path, "request": req, "status": 400, "why": "stale-nonce"})
        rigauth.send_json(h, 400, {"reason": "stale-nonce"})
        return None
    return req


def _plain(h, door, path, req, status):
    door.note({"path": path, "request": req, "status": status})
    if status == 404:
        return rigauth.serve().send(h, 404, b"not here")
    rigauth.send_json(h, status, {"reason": "refused-by-testcp"})


def route_policy(h, body, door):
    req = _checked(h, body, door, "/v1/paths/policy")
    if req is None:
        return
    with rigauth.LOCK:
        registered = rigauth.DEVICES.get(req.get("clientId"))
    if req.get("deviceKey") != registered:
        door.note({"path": "/v1/paths/policy", "request": req, "status": 401, "why": "wrong-device-key"})
        return rigauth.send_json(h, 401, {"reason": "wrong-device-key"})
    if door.get("stall"):
        door.note({"path": "/v1/paths/policy", "request": req, "status": 0})
        return rigauth.stall(h, door.get("stall"))
    status = int(door.get("policy"))
    if status != 200:
        return _plain(h, door, "/v1/paths/policy", req, status)
    now = rigauth.now()
    expires = now + datetime.timedelta(hours=6)
    policy = {
        "schema": "numir.paths/2", "revision": door.get("revision"), "clientId": req["clientId"],
        "nonce": req["nonce"], "cohort": "testcp", "issuedAt": rigauth.stamp(now), "expiresAt": rigauth.stamp(expires),
        "families": req.get("families") or [], "accepts": req.get("accepts") or [],
        "slots": [s.get("id") for s in (req.get("slots") or [])], "platform": req.get("platform", ""),
        "build": req.get("build", ""), "authority": door.name,
    }
    payload = json.dumps(policy, separators=(",", ":")).encode()
    key_id, seed = PATHS_KEY
    envelope = {
        "mode": "v2", "reason": "", "cohort": "testcp", "policy": base64.b64encode(payload).decode(),
        "signature": base64.b64encode(rigauth.detached(key_id, seed, payload, now)).decode(),
        "revision": door.get("revision"), "expiresAt": rigauth.stamp(expires), "dropped": [],
    }
    door.note({"path": "/v1/paths/policy", "request": req, "status": 200})
    rigauth.send_json(h, 200, envelope)


def route_report(h, body, door):
    if len(body) > REPORT_LIMIT + 4096:  # the signed envelope around the reports
        door.note({"path": "/v1/paths/report", "request": None, "status": 413})
        return rigauth.send_json(h, 413, {"reason": "too-large"})
    req = _checked(h, body, door, "/v1/paths/report")
    if req is None:
        return
    if door.get("stall"):
        door.note({"path": "/v1/paths/report", "request": req, "status": 0})
        return rigauth.stall(h, door.get("stall"))
    status = int(door.get("report"))
    if status != 200:
        return _plain(h, door, "/v1/paths/report", req, status)
    items = req.get("items")
    if not isinstance(items, list):
        door.note({"path": "/v1/paths/report", "request": req, "status": 400})
        return rigauth.send_json(h, 400, {"reason": "items-not-a-list"})
    accepted = door.get("accepted")
    door.note({"path": "/v1/paths/report", "request": req, "status": 200})
    rigauth.send_json(h, 200, {"accepted": len(items) if accepted is None else accepted})


def route_split(h, body, door):
    status = int(door.get("split"))
    if not status:
        return rigauth.serve().ROUTES["/v1/policy/split"](h, body)
    door.note({"path": "/v1/policy/split", "request": None, "status": status})
    rigauth.serve().send(h, status, b"not here" if status == 404 else b"refused by testcp\n")


def _door_named(h, body):
    ctl = rigauth.control_body(body)
    door = DOORS.get(ctl.pop("door", None))
    if door is None:
        rigauth.serve().send(h, 400, b"name a paths authority of this control plane\n")
    return door, ctl


def route_control(h, body):
    door, ctl = _door_named(h, body)
    if door is None:
        return
    try:
        door.set(ctl)
    except KeyError as e:
        return rigauth.serve().send(h, 400, ("no control %s\n" % e).encode())
    rigauth.send_json(h, 200, door.controls)


def route_log(h, body):
    door, _ = _door_named(h, body)
    if door is None:
        return
    with rigauth.LOCK:
        log = list(door.log)
    rigauth.send_json(h, 200, {"requests": log})


ROUTES = {
    "/testcp/devices": rigauth.route_device,
    "/testcp/paths/control": route_control,
    "/testcp/paths/log": route_log,
}


def start(rig):
    for name in LISTENERS:
        door = rigauth.Door(name, DEFAULTS)
        DOORS[name] = door
        srv = rig.listen(name, host=rig.args.host)
        srv.routes = {
            "/v1/clientgen/challenge": door.challenge,
            "/v1/paths/policy": lambda h, body, d=door: route_policy(h, body, d),
            "/v1/paths/report": lambda h, body, d=door: route_report(h, body, d),
            "/v1/policy/split": lambda h, body, d=door: route_split(h, body, d),
        }
        rig.info["ports"][name] = srv.server_address[1]
