# The lab's second half, sourced by run.sh once the rungs have run: the service itself
# (numir-windows-service console) in the client namespace with a data directory of the lab's,
# driven over its control socket by svcdrive.py as the desktop application would drive it.
# The service's filesystem view is a mount namespace of its own: /run (the control socket),
# /var/lib (the data directory) and the system's root bundle (with the lab's root added, so the
# proof target's certificate verifies) are the lab's files.
#   lab_service            builds the service's view, starts it, runs the checks
# Needs from run.sh: CL ISP NODE INET TMP BUILD WGIF FILE_SHA CLIENT_PUB BAD FAILOVER, fail, lab_bg,
# lab_wait_file, node_bytes, node_peer, NGX_COMMON, ngx_temps.
SVCBIN=$(cd "$BUILD" && pwd)/cmd/numir-windows-service/numir-windows-service
SVC=$TMP/svc
SOCK=$SVC/run/numir/numir-service
STATE=$SVC/lib/numir-programdata/NUMIR/state
DRIVE_PY=$HERE/svcdrive.py
SVC_PID=
PUBLIC=203.0.113.80  # inet's web server at an address outside every LAN range

svc_drive() { python3 "$DRIVE_PY" "$SOCK" "$@"; }
# The program's own sub-commands, in the service's view of the filesystem and the network.
svc_cmd() { nsenter -t "$SVC_PID" -m -n "$SVCBIN" "$@"; }

# The proof target: the public resolver's address the service proves the tunnel with, served
# in inet (on its loopback) with a certificate for that address from the lab's root.
proof_target() {
  local pki=$PKI
  mkdir -p "$SVC"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=9.9.9.9 \
    -keyout "$pki/proof.key" -out "$pki/proof.csr" >/dev/null 2>&1 || fail "proof key"
  printf 'subjectAltName=IP:9.9.9.9\n' >"$pki/ext"
  openssl x509 -req -in "$pki/proof.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial -days 2 \
    -extfile "$pki/ext" -out "$pki/proof.pem" >/dev/null 2>&1 || fail "proof certificate"
  # The lab's roots (its own and the full-carry targets' CA) beside the system's: only the
  # service's view of the filesystem holds them.
  cat /etc/ssl/certs/ca-certificates.crt "$pki/root.pem" "$pki/carry-ca.pem" >"$SVC/ca.crt" 2>/dev/null ||
    cat "$pki/root.pem" "$pki/carry-ca.pem" >"$SVC/ca.crt"
  # On inet's loopback: not every kernel has dummy devices. Beside it a public address of the
  # web server: the lab's own addresses are all LAN ones, which the document lets past.
  ip -n "$INET" addr add 9.9.9.9/32 dev lo && ip -n "$INET" addr add $PUBLIC/32 dev lo ||
    fail "the proof target's address"
  ip -n "$ISP" route add 9.9.9.9/32 via 10.90.3.2
  ip -n "$ISP" route add $PUBLIC/32 via 10.90.3.2
  mkdir -p "$TMP/ngx-proof"
  cat >"$TMP/proof-nginx.conf" <<EOF
$NGX_COMMON pid $TMP/ngx-proof/nginx.pid; error_log $TMP/ngx-proof/error.log;
http { access_log off; $(ngx_temps "$TMP/ngx-proof")
  server { listen 9.9.9.9:443 ssl; ssl_certificate $pki/proof.pem; ssl_certificate_key $pki/proof.key;
    location / { return 204; } }
  server { listen $PUBLIC:80; root $TMP/www; } }
EOF
  lab_bg "$INET" "$TMP/proof-nginx.log" nginx -p "$TMP/ngx-proof" -c "$TMP/proof-nginx.conf"
  # nginx writes its pid file once it has bound its ports; the baseline curl comes right after.
  lab_wait_file "$TMP/ngx-proof/nginx.pid" 200 || fail "the proof target's nginx did not start"
}

# Starts the console run; its output is $SVC/console.log.
svc_start() {
  mkdir -p "$SVC/run" "$SVC/lib/numir-programdata"
  cat >"$SVC/view" <<EOF
#!/bin/sh
mount --bind "$SVC/run" /run && mount --bind "$SVC/lib" /var/lib &&
  mount --bind "$SVC/ca.crt" /etc/ssl/certs/ca-certificates.crt || exit 97
exec env NUMIR_BOOTSTRAP="$TMP/bundle.json" NUMIR_LAB_NFT=/run/filters.nft "\$@"
EOF
  lab_bg "$CL" "$SVC/console.log" unshare -m --propagation private sh "$SVC/view" "$SVCBIN" console "$@"
  SVC_PID=${LAB_PIDS[-1]}
  for _ in $(seq 200); do [ -S "$SOCK" ] && return 0; kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.05; done
  return 1
}

# The node learns the service's tunnel key as soon as its enrolment has written it: its first
# handshake follows about a second later, and on a loaded machine a python start alone takes
# that long, so one watcher is started (and ready) before the service and does it all.
svc_peer_watch() {
  python3 - "$STATE/identity.json" "$NODE_KIND" "$NODE" "$WGIF" "$NODESOCK" "$TMP/peer-watch.ready" \
    >"$TMP/peer-watch.log" 2>&1 <<'PY' &
import base64, json, socket, subprocess, sys, time
path, kind, ns, ifname, sock, ready = sys.argv[1:7]
open(ready, "w").write("watching\n")
until = time.monotonic() + 300
while time.monotonic() < until:
    try:
        pub = json.load(open(path))["tunnelKeyPublic"]
    except (OSError, ValueError, KeyError):
        time.sleep(0.005)
        continue
    if kind == "wg":
        subprocess.run(["ip", "netns", "exec", ns, "wg", "set", ifname, "peer", pub, "allowed-ips", "10.66.0.7/32"],
                       check=True)
    else:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        s.sendall(("set=1\npublic_key=%s\nreplace_allowed_ips=true\nallowed_ip=10.66.0.7/32\n\n"
                   % base64.b64decode(pub).hex()).encode())
        out = b""
        while not out.endswith(b"\n\n"):
            b = s.recv(4096)
            if not b:
                break
            out += b
        if b"errno=0" not in out:
            sys.exit("the node refused the service's peer: " + out.decode())
    print("peer set", pub, flush=True)
    sys.exit(0)
sys.exit("no identity within 300 s")
PY
  LAB_PIDS+=($!)
  lab_wait_file "$TMP/peer-watch.ready" 600
}

# As another account than the service's: the node's permit names the service's program.
as_user() { ip netns exec "$CL" setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# The direct path, around the tunnel: bound to the uplink.
direct_curl() { as_user curl -sf --max-time "${1:-3}" --interface eth0 -o /dev/null http://$PUBLIC/file; }
direct_ping() { ip netns exec "$CL" ping -c 1 -W 1 -I eth0 $PUBLIC >/dev/null 2>&1; }

# The mirror's counters: "packets verdict comment" per rule that counted anything.
nft_counters() {
  ip netns exec "$CL" nft -j list table inet numir_lab 2>/dev/null | python3 -c '
import json, sys
try:
    doc = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
for item in doc.get("nftables", []):
    r = item.get("rule")
    if not r:
        continue
    n, verdict = 0, "?"
    for e in r.get("expr", []):
        if "counter" in e:
            n = e["counter"]["packets"]
        for v in ("accept", "drop", "return"):
            if v in e:
                verdict = v
    if n:
        print(n, verdict, r.get("comment", ""))'
}

# Every IP packet of the capture is to or from the node's carrier endpoint or a door, or an
# ICMP error about one.
leak_count() {
  ip netns exec "$CL" tcpdump -nn -r "$1" 2>/dev/null | python3 -c '
import re, sys
allowed = {"10.90.2.2", "10.90.1.11", "10.90.1.12", "10.90.1.13"}
n = 0
for line in sys.stdin:
    m = re.search(r" IP6? (\S+) > (\S+?):? ", line)
    if not m:
        continue
    ends = [".".join(x.split(".")[:4]) for x in m.groups()]
    # An ICMP error about a packet to the node or a door (the node is down) belongs to it.
    about = re.search(r"ICMP (?:host |net )?(\d+\.\d+\.\d+\.\d+)(?: \S+)? unreachable", line)
    if about and about.group(1) in allowed:
        continue
    if not any(e in allowed for e in ends):
        n += 1
        if n <= 5:
            print("svc: outside the tunnel: " + line.strip(), file=sys.stderr)
print(n)'
}

# The node dies while the service is connected: every process of the node namespace stops and
# its uplink goes down. While the machine recovers nothing may leave outside the tunnel (a
# capture of the uplink, the mirror's block counters, a direct curl); once the node is back
# (uplink up, processes continued) the service must reach "connected" again.
svc_failover() {
  local cap=$TMP/failover.pcap drops leaks pids
  lab_capture "$CL" eth0 "$cap" || fail "failover: the uplink's capture did not start"
  local tcpd=$LAB_CAPTURE
  pids=$(ip netns pids "$NODE")
  # shellcheck disable=SC2086
  kill -STOP $pids
  ip -n "$NODE" link set eth0 down
  echo "svc: failover: the node is down (its $(echo "$pids" | wc -w) processes stopped, its uplink down)"
  svc_drive away connected --timeout "${FAILOVER_DETECT:-240}" ||
    { kill -CONT $pids; fail "failover: the service never noticed the node's death"; }
  # A user's traffic meanwhile: it must find no way out.
  direct_curl 2 && { kill -CONT $pids; fail "failover: a direct curl worked while the node was down"; }
  as_user curl -sf --max-time 3 -o /dev/null http://$PUBLIC/file &&
    { kill -CONT $pids; fail "failover: a curl reached inet while the node was down"; }
  # Each commit renders the table afresh, so the counters run from the last commit: read them
  # now, with the two curls just refused.
  drops=$(nft_counters | awk '$2 == "drop" {s += $1} END {print s + 0}')
  sleep "${FAILOVER_HOLD:-5}"
  ip -n "$NODE" link set eth0 up
  ip -n "$NODE" route replace default via 10.90.2.1
  # shellcheck disable=SC2086
  kill -CONT $pids
  echo "svc: failover: the node is back"
  svc_drive wait connected --timeout "${FAILOVER_BACK:-240}" || fail "failover: the service did not come back to connected"
  got=$(as_user curl -sf --max-time 60 http://lab.test/file | sha256sum | cut -d' ' -f1)
  [ "$got" = "$FILE_SHA" ] || fail "failover: after the node came back the file's SHA-256 does not match"
  kill "$tcpd" 2>/dev/null; wait "$tcpd" 2>/dev/null
  leaks=$(leak_count "$cap")
  echo "leak: $leaks packets outside the tunnel while recovering"
  [ "$leaks" = 0 ] || fail "failover: packets left outside the tunnel while recovering"
  echo "svc: failover: connected again, sha256 ok; while the node was down the block rules had dropped $drops packets since their last commit"
  [ "$drops" -gt 0 ] || fail "failover: no block rule dropped anything while recovering"
}

# Bad input against the running service: a second console run, an idle client, and (in a
# filesystem view of its own) a socket that somebody else made first.
svc_bad() {
  local out rc
  out=$(nsenter -t "$SVC_PID" -m -n timeout 30 env NUMIR_BOOTSTRAP="$TMP/bundle.json" "$SVCBIN" console -for 2s 2>&1)
  rc=$?
  case "$rc:$out" in
    1:*"is held by process $SVC_PID"*) echo "svc: bad input: a second console run is refused, naming the holder (pid $SVC_PID)" ;;
    *) SVC_BAD="second console run: exit $rc: $(echo "$out" | tail -n 1)" ;;
  esac
  if out=$(svc_drive idle --hold 3); then echo "svc: bad input: $out"; else SVC_BAD="idle client: $out"; fi
  # The squatter: an account other than root made the directory and listens on the name.
  local sq=$TMP/squat
  mkdir -p "$sq/run/numir" "$sq/lib/numir-programdata"
  chown 65534:65534 "$sq/run/numir"
  chmod 755 "$sq" "$TMP"
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1]); s.listen(4)
open(sys.argv[1] + ".ready", "w").close()
while True:
    c, _ = s.accept()
    c.send(b"{\"v\":1,\"ok\":true,\"status\":{\"v\":1,\"phase\":\"connected\"}}")
    c.close()' "$sq/run/numir/numir-service" >"$TMP/squatter.log" 2>&1 &
  LAB_PIDS+=($!)
  lab_wait_file "$sq/run/numir/numir-service.ready" 100 || touch "$sq/run/numir/numir-service.ready"
  local view="mount --bind $sq/run /run && mount --bind $sq/lib /var/lib && exec env NUMIR_BOOTSTRAP=$TMP/bundle.json"
  out=$(ip netns exec "$CL" unshare -m --propagation private sh -c "$view $SVCBIN connect squatter" 2>&1)
  rc=$?
  case "$rc:$out" in
    1:*"not trusted"*) echo "svc: bad input: a squatter's socket is refused by the client: $(echo "$out" | tail -n 1)" ;;
    *) SVC_BAD="squatter, client: exit $rc: $(echo "$out" | tail -n 1)" ;;
  esac
  out=$(ip netns exec "$CL" unshare -m --propagation private sh -c "$view timeout 30 $SVCBIN console -for 1s" 2>&1)
  rc=$?
  case "$rc:$out" in
    1:*) echo "svc: bad input: a service beside the squatter does not start: $(echo "$out" | tail -n 1)" ;;
    *) SVC_BAD="squatter, service: exit $rc: $(echo "$out" | tail -n 1)" ;;
  esac
  chmod 700 "$TMP"
  [ -z "${SVC_BAD:-}" ] || fail "bad input: $SVC_BAD"
}

lab_service() {
  echo "lab: the service (numir-windows-service console) in the client namespace"
  ip -n "$NODE" route replace 10.66.0.7/32 dev "$WGIF"
  # The uplink routes everywhere: the direct path to inet exists, so a leak would work.
  # Its metric is a DHCP default route's: the tunnel's own default (metric 0) goes before it.
  ip -n "$CL" route replace default via 10.90.1.1 metric 100
  # The capture judges IPv4 only: the uplink carries no IPv6.
  ip netns exec "$CL" sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
  proof_target
  direct_curl 10 || fail "baseline: the direct path to inet does not work"
  echo "svc: baseline, intent off: a direct curl to inet works"
  svc_peer_watch || fail "the node's peer watcher did not start"
  svc_start || fail "the service did not serve its control socket"
  echo "svc: the service serves its control socket; $("$SVCBIN" version) is the program's version"
  local cap=$TMP/uplink.pcap
  svc_drive connect --timeout 60 || { nft_counters | sed 's/^/svc: nft: /'; fail "connect"; }
  grep -E '^(connect time|state: .* -> CONNECTED)' "$SVC/console.log" | sed 's/^/svc: console: /'
  lab_capture "$CL" eth0 "$cap" || fail "the uplink's capture did not start"
  local tcpd=$LAB_CAPTURE
  local before got
  before=$(node_bytes "$WGIF")
  got=$(as_user curl -sf --max-time 60 http://lab.test/file | sha256sum | cut -d' ' -f1)
  [ "$got" = "$FILE_SHA" ] || fail "through the service's tunnel: the file's SHA-256 does not match"
  [ "$(ip netns exec "$CL" getent ahostsv4 lab.test | awk 'NR == 1 {print $1}')" = 10.90.3.2 ] ||
    fail "lab.test did not resolve through the tunnel"
  echo "svc: through the tunnel: curl of the file as another account, sha256 ok; lab.test resolves via dnsmasq"
  direct_curl && fail "leak: a direct curl to inet worked while connected"
  direct_ping && fail "leak: a direct ping to inet was answered while connected"
  echo "svc: while connected, a direct curl and a direct ping to inet fail"
  sleep 0.3
  kill "$tcpd" 2>/dev/null; wait "$tcpd" 2>/dev/null
  local leaks
  leaks=$(leak_count "$cap")
  echo "leak: $leaks packets outside the tunnel"
  [ "$leaks" = 0 ] || fail "packets left outside the tunnel"
  local st rx
  st=$(svc_drive status)
  rx=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["status"].get("rxBytes", 0))' "$st")
  [ "$rx" -gt 1000000 ] && [ $(($(node_bytes "$WGIF") - before)) -gt 1000000 ] ||
    fail "counters did not grow (status rx $rx)"
  echo "svc: status rxBytes $rx; the node's device moved $(($(node_bytes "$WGIF") - before)) bytes"
  nft_counters >"$TMP/nft-counters.txt"
  sed 's/^/svc: nft: /' "$TMP/nft-counters.txt"
  grep -q ' drop ' "$TMP/nft-counters.txt" || fail "no block rule of the mirror dropped anything"
  [ "${FAILOVER:-0}" = 1 ] && svc_failover
  echo "svc: the program's own status sub-command:"
  svc_cmd status 2>&1 | head -12 | sed 's/^/  /'
  svc_drive disconnect --timeout 30 || fail "disconnect"
  # "disconnected" is already the phase while the machine is stopping: the teardown removes the
  # filters after it, so they get a bounded while to go.
  local gone=0
  for _ in $(seq 200); do
    ip netns exec "$CL" nft list table inet numir_lab 2>/dev/null | grep -q ' drop ' || { gone=1; break; }
    sleep 0.05
  done
  [ $gone = 1 ] || fail "a block rule is left 10 s after disconnect"
  direct_curl 10 || fail "after disconnect the direct path stays closed"
  echo "svc: disconnected: the filters are gone and the direct path works again"
  if [ "${BENCH:-0}" -gt 0 ]; then
    svc_drive bench "$BENCH" --timeout 60 | tee "$TMP/bench.txt" | grep -v '^bench [0-9]*:' || fail "bench"
    # The service's own figure (intent persisted to CONNECTED) and each cycle's slowest step.
    grep '^connect time:' "$SVC/console.log" | tail -n "$BENCH" | python3 -c '
import re, statistics, sys
whole, slow = [], []
for line in sys.stdin:
    m = re.match(r"connect time: (\d+) ms", line)
    if not m:
        continue
    whole.append(int(m.group(1)))
    steps = re.findall(r"([a-z-]+) (\d+) ms", line.split("(", 1)[1])
    name, ms = max(steps, key=lambda s: int(s[1]))
    slow.append("%s %s" % (name, ms))
if whole:
    print("svc: service connect time median: %d ms (intent to CONNECTED, %d runs)" % (statistics.median(whole), len(whole)))
    print("svc: slowest step per cycle: " + ", ".join(slow))'

  fi
  [ "$BAD" = 1 ] && svc_bad
  kill -TERM "$SVC_PID"
  for _ in $(seq 300); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$SVC_PID" 2>/dev/null && fail "the service did not stop on SIGTERM"
  grep -q -- '--- status ---' "$SVC/console.log" || fail "no report after SIGTERM"
  echo "svc: SIGTERM: shut down, report printed"
  # The rungs' client gets its place back for the bad inputs that follow.
  node_peer "$CLIENT_PUB"
  ip -n "$CL" route del default via 10.90.1.1 metric 100
}
