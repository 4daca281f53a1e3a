#!/usr/bin/env python3
"""The lab's driver of the service: one request per connection over the control socket, as the
desktop application sends them, and the phases the status shows, polled every 10 ms.

  svcdrive.py SOCKET connect|disconnect [--timeout S]   the verb, then the phases until it lands
  svcdrive.py SOCKET status                             the status, one JSON line
  svcdrive.py SOCKET wait PHASE [--timeout S]           polls until the phase shows
  svcdrive.py SOCKET away PHASE [--timeout S]           polls until another phase shows
  svcdrive.py SOCKET bench N [--timeout S] [--hold S] [--rest S]
                                                        N connects and disconnects, timed (with
                                                        --hold: each connect held S s, as hold;
                                                        --rest: S s between a disconnect and the
                                                        next connect, as a person leaves them)
  svcdrive.py SOCKET hold S [--carry-within MS]         the phase must stay "connected" for S s,
                                                        polled every 100 ms; carry must be proven
                                                        (within MS of the hold's start)
  svcdrive.py SOCKET watch FILE                         every phase change, stamped, into FILE,
                                                        polled every 100 ms until killed
  svcdrive.py SOCKET op OP [--server ID]                one request, its answer as one JSON line
  svcdrive.py SOCKET idle [--hold S]                    a client that connects and says nothing,
                                                        while another asks for the status
Exits 1 when a verb is refused or its phase does not come in time.
"""
import json
import socket
import statistics
import sys
import threading
import time

MAX = 65536


def connect(path, timeout):
    """Connects as the product's client does: a busy server (its one waiting slot taken, as a
    named pipe's instance is) is tried again until the timeout."""
    until = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(timeout)
        try:
            s.connect(path)
            return s
        except BlockingIOError:
            s.close()
            if time.monotonic() >= until:
                raise
            time.sleep(0.05)
        except BaseException:
            s.close()
            raise


def call(path, op, reason="lab", timeout=10.0, server=None):
    s = connect(path, timeout)
    req = {"v": 1, "op": op, "reason": reason}
    if server is not None:
        req["server"] = server
    try:
        s.send(json.dumps(req, separators=(",", ":")).encode())
        data = s.recv(MAX + 1)
    finally:
        s.close()
    if not data:
        raise RuntimeError("the service answered nothing to " + op)
    r = json.loads(data)
    if r.get("v") != 1:
        raise RuntimeError("the service speaks protocol %r" % r.get("v"))
    return r


def stamp():
    t = time.time()
    return time.strftime("%H:%M:%S", time.gmtime(t)) + ".%03d" % int((t % 1) * 1000)


def follow(path, want, t0, timeout, quiet=False, away=False):
    """Polls the status every 10 ms, printing each phase change; the ms from t0 to want (with
    away: to the first phase that is not want)."""
    last = None
    while True:
        now = time.monotonic()
        if now - t0 > timeout:
            raise TimeoutError("phase %s did not come within %.0f s (last %s)" % (want, timeout, last))
        st = call(path, "status").get("status", {})
        phase = st.get("phase")
        if phase != last:
            ms = (time.monotonic() - t0) * 1000
            if not quiet:
                extra = ""
                if st.get("lastError"):
                    extra = " (last error: %s)" % st["lastError"]
                if st.get("transport"):
                    extra += " transport %s" % st["transport"]
                print("%s +%6.1f ms phase %s%s" % (stamp(), ms, phase, extra), flush=True)
            last = phase
        if (phase == want) != away:
            return (time.monotonic() - t0) * 1000, st
        time.sleep(0.01)


def verb(path, op, want, timeout, quiet=False):
    t0 = time.monotonic()
    r = call(path, op)
    if not r.get("ok"):
        raise RuntimeError("%s refused: %s" % (op, r.get("error")))
    return follow(path, want, t0, timeout, quiet)


def hold(path, seconds, carry_within=None, quiet=False):
    """Polls every 100 ms for seconds: any phase but "connected" fails, with the status's
    reason. Gives the ms from the start to carry "proven" (None when it never showed)."""
    t0 = time.monotonic()
    proven = None
    n = 0
    while True:
        el = time.monotonic() - t0
        st = call(path, "status").get("status", {})
        n += 1
        if st.get("phase") != "connected":
            raise RuntimeError("phase %s %.1f s into the hold (last error: %s; carry %s)" % (
                st.get("phase"), el, st.get("lastError", ""), json.dumps(st.get("carry", {}))))
        carry = st.get("carry") or {}
        if proven is None and carry.get("state") == "proven":
            proven = el * 1000
        if carry_within is not None and proven is None and el * 1000 > carry_within:
            raise RuntimeError("carry not proven within %d ms of the hold's start (carry %s)" % (
                carry_within, json.dumps(carry)))
        if el >= seconds:
            break
        time.sleep(0.1)
    if not quiet:
        print("hold: connected for %.0f s (%d samples, every 100 ms); carry %s" % (
            seconds, n, json.dumps(st.get("carry", {}), separators=(",", ":"))), flush=True)
    return proven, st


def watch(path, out):
    last = None
    with open(out, "a") as f:
        while True:
            try:
                st = call(path, "status", timeout=2).get("status", {})
                phase = st.get("phase")
                extra = (st.get("carry") or {}).get("state", "")
            except (OSError, RuntimeError, ValueError):
                phase, extra = "(no answer)", ""
            key = (phase, extra)
            if key != last:
                why = " (last error: %s)" % st["lastError"] if phase != "(no answer)" and st.get("lastError") else ""
                f.write("%s phase %s carry %s%s\n" % (stamp(), phase, extra or "-", why))
                f.flush()
                last = key
            time.sleep(0.1)


def pct(xs, p):
    xs = sorted(xs)
    k = max(0, min(len(xs) - 1, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


def main(argv):
    path, cmd = argv[1], argv[2]
    rest = argv[3:]
    timeout = 60.0
    if "--timeout" in rest:
        timeout = float(rest[rest.index("--timeout") + 1])
    try:
        if cmd in ("connect", "disconnect"):
            want = "connected" if cmd == "connect" else "disconnected"
            ms, st = verb(path, cmd, want, timeout)
            print("%s: request to %s in %.0f ms" % (cmd, want, ms), flush=True)
        elif cmd == "status":
            print(json.dumps(call(path, "status")), flush=True)
        elif cmd in ("wait", "away"):
            ms, _ = follow(path, rest[0], time.monotonic(), timeout, away=cmd == "away")
            print("%s %s: %.0f ms" % (cmd, rest[0], ms), flush=True)
        elif cmd == "bench":
            n = int(rest[0])
            held = float(rest[rest.index("--hold") + 1]) if "--hold" in rest else 0
            rest_s = float(rest[rest.index("--rest") + 1]) if "--rest" in rest else 0
            ups, downs = [], []
            for i in range(n):
                # "disconnected" shows as soon as the teardown begins; a connect asked for at
                # once waits for it to end, which is the disconnect's time, not the connect's.
                if i > 0 and rest_s > 0:
                    time.sleep(rest_s)
                up, _ = verb(path, "connect", "connected", timeout, quiet=True)
                if held > 0:
                    try:
                        hold(path, held, quiet=True)
                    except RuntimeError as e:
                        raise RuntimeError("bench %d: %s" % (i + 1, e))
                down, _ = verb(path, "disconnect", "disconnected", timeout, quiet=True)
                ups.append(up)
                downs.append(down)
                print("bench %d: connect %.0f ms, disconnect %.0f ms" % (i + 1, up, down), flush=True)
            print("connect time median: %.0f ms (p90 %.0f ms, %d runs)" % (statistics.median(ups), pct(ups, 90), n))
            print("disconnect time median: %.0f ms (p90 %.0f ms, %d runs)" % (statistics.median(downs), pct(downs, 90), n))
        elif cmd == "hold":
            within = float(rest[rest.index("--carry-within") + 1]) if "--carry-within" in rest else None
            proven, _ = hold(path, float(rest[0]), within)
            if proven is not None and proven < 1:
                print("hold: carry already proven at the hold's first sample", flush=True)
            elif proven is not None:
                print("hold: carry proven %.0f ms into the hold" % proven, flush=True)
        elif cmd == "watch":
            watch(path, rest[0])
        elif cmd == "op":
            server = rest[rest.index("--server") + 1] if "--server" in rest else None
            print(json.dumps(call(path, rest[0], server=server, timeout=timeout)), flush=True)
        elif cmd == "idle":
            idle_s = 8.0
            if "--hold" in rest:
                idle_s = float(rest[rest.index("--hold") + 1])
            idle = connect(path, 10.0)
            done = threading.Event()
            threading.Timer(idle_s, done.set).start()
            t0 = time.monotonic()
            time.sleep(0.1)  # the idle client is the one being served
            r = call(path, "status", timeout=30)
            ms = (time.monotonic() - t0) * 1000
            done.wait()
            idle.close()
            print("idle: another client was answered in %.0f ms (phase %s)" % (ms, r["status"].get("phase")))
            if ms > 5000:
                return 1
        else:
            print("svcdrive: unknown command " + cmd, file=sys.stderr)
            return 2
    except (OSError, RuntimeError, TimeoutError, ValueError) as e:
        print("svcdrive: %s: %s" % (cmd, e), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
