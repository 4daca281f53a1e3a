#!/usr/bin/env python3
"""The Linux side of the lab's pipe bridge (tools/lab/pipebridge_windows.cpp): each loopback TCP
connection carries one request (its bytes up to the write side's close); it goes to the service's
control socket as one message, and the service's one answer goes back before the close.

  apprelay.py PORT SOCKET      prints "relay: ready" once listening; a line per request
"""
import socket
import sys
import threading
import time

MAX = 65536


def serve(c, path):
    try:
        req = b""
        while True:
            b = c.recv(MAX)
            if not b:
                break
            req += b
        until = time.monotonic() + 5
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.settimeout(30)
            try:
                s.connect(path)
                break
            except BlockingIOError:
                s.close()
                if time.monotonic() > until:
                    raise
                time.sleep(0.02)
        try:
            s.send(req)
            resp = s.recv(MAX + 1)
        finally:
            s.close()
        c.sendall(resp)
        print("relay: %d bytes in, %d out" % (len(req), len(resp)), flush=True)
    except OSError as e:
        print("relay: %s" % e, flush=True)
    finally:
        c.close()


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    print("relay: ready", flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c, path), daemon=True).start()


if __name__ == "__main__":
    main()
