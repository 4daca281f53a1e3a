#!/usr/bin/env python3
"""Capture the ClientHello that Firefox sends on a fresh profile, over loopback only.

Usage: capture_firefox.py [--firefox firefox-esr] [--count 3] [--host door.example] OUTDIR

Runs in a network namespace of its own (unshare -n, so root) that holds nothing but loopback.
For each capture a throwaway profile is made, the browser is started headless on
https://HOST:PORT/ (the name resolves to 127.0.0.1 through the profile's prefs, so the
hello carries a server name), and a plain socket saves the first TLS record it receives, the
ClientHello, as OUTDIR/<prefix><N>.bin. The connection is held open without an answer, so the
browser never falls back to a second, changed hello. The prefs touch only name resolution,
first-run pages and telemetry, never TLS.
"""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile

PREFS = {
    "network.dns.forceResolve": "127.0.0.1",
    "network.dns.disableIPv6": True,
    "network.trr.mode": 5,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
}


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def first_hello(listener, timeout, held):
    """The first complete handshake record sent to listener; the connection stays open."""
    listener.settimeout(timeout)
    conn, _ = listener.accept()
    held.append(conn)
    conn.settimeout(timeout)
    head = read_exact(conn, 5)
    if head[0] != 0x16:
        raise ValueError("first record is not a handshake record: %s" % head.hex())
    body = read_exact(conn, struct.unpack(">H", head[3:5])[0])
    if body[:1] != b"\x01":
        raise ValueError("first handshake message is not a ClientHello")
    return head + body


def write_prefs(profile, host):
    with open(os.path.join(profile, "user.js"), "w") as f:
        for k, v in dict(PREFS, **{"network.dns.localDomains": host}).items():
            lit = ("true" if v else "false") if isinstance(v, bool) else (str(v) if isinstance(v, int) else '"%s"' % v)
            f.write('user_pref("%s", %s);\n' % (k, lit))


def capture_one(firefox, host, path, timeout):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    profile = tempfile.mkdtemp(prefix="ff-capture-")
    held = []
    proc = None
    try:
        write_prefs(profile, host)
        env = dict(os.environ, HOME=profile, MOZ_HEADLESS="1")
        proc = subprocess.Popen(
            [firefox, "--headless", "--no-remote", "--profile", profile, "https://%s:%d/" % (host, port)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        hello = first_hello(listener, timeout, held)
        with open(path, "wb") as f:
            f.write(hello)
        print("%s: %d bytes" % (path, len(hello)))
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        for c in held:
            c.close()
        listener.close()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--firefox", default="firefox-esr")
    ap.add_argument("--count", type=int, default=3)
    ap.add_argument("--prefix", default=None, help="file name prefix (default: firefoxesr<major>_hello)")
    ap.add_argument("--host", default="door.example", help="server name the browser is sent to")
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--isolated", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("outdir")
    args = ap.parse_args()
    if not args.isolated:
        # Everything below runs where only loopback exists.
        cmd = ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__), "--isolated"] + sys.argv[1:]
        return subprocess.call(cmd)
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    prefix = args.prefix
    if prefix is None:
        ver = subprocess.check_output([args.firefox, "--version"], text=True).split()[-1]
        prefix = "firefoxesr%s_hello" % ver.split(".")[0]
    os.makedirs(args.outdir, exist_ok=True)
    for n in range(args.count):
        capture_one(args.firefox, args.host, os.path.join(args.outdir, "%s%d.bin" % (prefix, n)), args.timeout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
