#!/usr/bin/python3
"""A stand-in for the service's control socket that answers with scripted bytes.

  scripted_service.py SOCKET ANSWERS
      ANSWERS is a JSON list; each element is the answer to one connection, in order: a
      string is sent as its UTF-8 bytes, {"locations": N} is a valid connected status with
      N locations. Prints "ready" once listening, then one line per request
      ("op/reason"), and exits after the last answer.
"""
import json
import os
import socket
import sys

CEILING = 65536


def many_locations(n):
    locs = [{"id": "l%d" % i, "country": "de", "n": i, "available": True} for i in range(n)]
    status = {"v": 1, "phase": "connected", "protected": True, "servers": {"locations": locs}}
    return json.dumps({"v": 1, "ok": True, "status": status}, separators=(",", ":"))


def main(argv):
    path, answers = argv[1], json.load(open(argv[2]))
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    srv.bind(path)
    srv.listen(8)
    print("ready", flush=True)
    for a in answers:
        conn, _ = srv.accept()
        req = json.loads(conn.recv(CEILING + 1))
        print("%s/%s" % (req.get("op"), req.get("reason", "")), flush=True)
        data = many_locations(a["locations"]) if isinstance(a, dict) else a
        conn.send(data.encode("utf-8", "surrogateescape"))
        conn.close()
    srv.close()


if __name__ == "__main__":
    main(sys.argv)
