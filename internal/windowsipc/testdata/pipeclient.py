#!/usr/bin/python3
"""A second client of the control socket, written from the protocol's description alone.

  pipeclient.py call SOCKET OP [REASON [SERVER]]
      sends {"v":1,"op":...} as one message and prints the answer's ok, error, status phase
      and the answer's byte count, one per line.
  pipeclient.py padded SOCKET N
      sends a status request padded with spaces to N bytes and prints the answer as it came.
  pipeclient.py impostor SOCKET
      binds SOCKET, drops to uid 65534, listens, says "ready" and serves nothing.
"""
import json
import os
import socket
import sys

CEILING = 65536


def exchange(path, payload):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(10)
    s.connect(path)
    s.send(payload)
    data = s.recv(CEILING + 1)
    s.close()
    if len(data) > CEILING:
        raise SystemExit("answer longer than the protocol allows")
    return data


def main(argv):
    mode, path = argv[1], argv[2]
    if mode == "call":
        req = {"v": 1, "op": argv[3]}
        if len(argv) > 4 and argv[4]:
            req["reason"] = argv[4]
        if len(argv) > 5 and argv[5]:
            req["server"] = argv[5]
        data = exchange(path, json.dumps(req, separators=(",", ":")).encode())
        resp = json.loads(data.decode("utf-8"))
        if resp.get("v") != 1:
            raise SystemExit("protocol %r" % resp.get("v"))
        print("ok=%s" % ("true" if resp["ok"] else "false"))
        print("error=%s" % resp.get("error", ""))
        print("phase=%s" % resp["status"]["phase"])
        print("lastError=%s" % resp["status"].get("lastError", ""))
        return 0
    if mode == "padded":
        body = b'{"v":1,"op":"status"}'
        body += b" " * (int(argv[3]) - len(body))
        sys.stdout.write(exchange(path, body).decode("utf-8", "replace"))
        return 0
    if mode == "impostor":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(path)
        os.chmod(path, 0o666)
        os.setuid(65534)
        s.listen(1)
        print("ready", flush=True)
        sys.stdin.read()  # until the test closes it
        return 0
    raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
