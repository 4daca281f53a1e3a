# The lab's second half, sourced by run.sh once the rungs have run: the service itself
# (numir-windows-service console) in the client namespace with a data directory of the lab's,
# driven over its control socket by svcdrive.py as the desktop application would drive it.
# The service's filesystem view is a mount namespace of its own: /run (the control socket),
# /var/lib (the data directory) and the system's root bundle (with the lab's root added, so the
# proof target's certificate verifies) are the lab's files.
#   lab_service            builds the service's view, starts it, runs the checks
# Needs from run.sh: CL ISP NODE NODE2 INET TMP BUILD WGIF FILE_SHA CLIENT_PUB BAD FAILOVER, fail, lab_bg,
# lab_wait_file, node_bytes, node_peer, NGX_COMMON, ngx_temps.
SVCBIN=$(cd "$BUILD" && pwd)/cmd/numir-windows-service/numir-windows-service
SVC=$TMP/svc
SOCK=$SVC/run/numir/numir-service
STATE=$SVC/lib/numir-programdata/NUMIR/state
DRIVE_PY=$HERE/svcdrive.py
CLASSIFY=$(cd "$BUILD" && pwd)/tools/leak/leakclassify
SETS=$TMP/sets
SVC_PID=

svc_drive() { python3 "$DRIVE_PY" "$SOCK" "$@"; }
# The program's own sub-commands, in the service's view of the filesystem and the network.
# -r: the service's own root, which is not the mount namespace's where the lab runs in a chroot.
svc_cmd() { nsenter -t "$SVC_PID" -m -n -r "$SVCBIN" "$@"; }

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

# Starts the console run; its output goes to the end of $SVC/console.log.
svc_start() {
  mkdir -p "$SVC/run" "$SVC/lib/numir-programdata" "$SETS"
  cat >"$SVC/view" <<EOF
#!/bin/sh
mount --bind "$SVC/run" /run && mount --bind "$SVC/lib" /var/lib &&
  mount --bind "$SVC/ca.crt" /etc/ssl/certs/ca-certificates.crt || exit 97
exec env NUMIR_BOOTSTRAP="$TMP/bundle.json" NUMIR_LAB_NFT=/run/filters.nft NUMIR_LEAK_DUMP="$SETS" "\$@"
EOF
  # Appended: a restarted service's lines follow the first one's.
  ip netns exec "$CL" unshare -m --propagation private sh "$SVC/view" "$SVCBIN" console "$@" >>"$SVC/console.log" 2>&1 &
  SVC_PID=$!
  LAB_PIDS+=($SVC_PID)
  for _ in $(seq 200); do [ -S "$SOCK" ] && return 0; kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.05; done
  return 1
}

# The node learns the service's tunnel key as soon as its enrolment has written it: its first
# handshake follows about a second later, and on a loaded machine a python start alone takes
# that long, so one watcher is started (and ready) before the service and does it all.
svc_peer_watch() {
  svc_peer_watch_on "$NODE" "$WGIF" "$NODESOCK" "$TMP/peer-watch" && svc_peer_watch_on "$NODE2" "$WGIF2" "$NODESOCK2" "$TMP/peer-watch2"
}
svc_peer_watch_on() {  # ns ifname socket file-stem
  python3 - "$STATE/identity.json" "$NODE_KIND" "$1" "$2" "$3" "$4.ready" >"$4.log" 2>&1 <<'PY' &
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
  lab_wait_file "$4.ready" 600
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
import os
allowed = {"10.90.2.2", "10.90.4.2", "10.90.1.11", "10.90.1.12", "10.90.1.13"} | set(filter(None, os.environ.get("LEAK_ALSO", "").split(",")))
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
# The namespace and gateway of the node the service is connected on: after the place check
# that is the second node (NL).
live_node() {
  case "$(place_of "$(svc_drive status)")" in
    *" node-lab-2 "*) echo "$NODE2 10.90.4.1" ;;
    *) echo "$NODE 10.90.2.1" ;;
  esac
}
svc_failover() {
  local cap=$TMP/failover.pcap drops leaks pids ns gw
  read -r ns gw <<<"$(live_node)"
  lab_capture "$CL" eth0 "$cap" || fail "failover: the uplink's capture did not start"
  local tcpd=$LAB_CAPTURE
  pids=$(ip netns pids "$ns")
  # shellcheck disable=SC2086
  kill -STOP $pids
  ip -n "$ns" link set eth0 down
  echo "svc: failover: the live node ($ns) is down (its $(echo "$pids" | wc -w) processes stopped, its uplink down)"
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
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route replace default via "$gw"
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
  out=$(nsenter -t "$SVC_PID" -m -n -r timeout 30 env NUMIR_BOOTSTRAP="$TMP/bundle.json" "$SVCBIN" console -for 2s 2>&1)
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

# --- what the lab proves after "connected" ---------------------------------------------------
# A check that fails is printed as "FAIL: ..." and the run goes on to the next, so one run
# shows every fault; the run fails at the end when any did.
SVC_FAILED=()
check_fail() { echo "FAIL: $*"; SVC_FAILED+=("$*"); }
# The steady-state hold after every connect: the full form holds 65 s (the carry's recheck comes
# 60 s after its proof), the short form 10 s; a bench connect 10 s.
HOLD_S=${LAB_HOLD:-65}
[ "${SHORT:-0}" = 1 ] && HOLD_S=${LAB_HOLD:-10}
BENCH_HOLD_S=${LAB_BENCH_HOLD:-10}
CARRY_WITHIN_MS=${LAB_CARRY_WITHIN:-3000}  # carry "proven" after CONNECTED
FIRST_GOAL_MS=500 WARM_GOAL_MS=200
# The last state lines of the console: why the machine left "connected".
console_why() { grep -E '^state: ' "$SVC/console.log" | tail -n "${1:-3}" | sed 's/^/    console: /'; }

# The hold runs in the background while the other checks of the connected tunnel run.
svc_hold_start() {  # name seconds
  HOLD_NAME=$1
  svc_drive hold "$2" --carry-within "$CARRY_WITHIN_MS" >"$TMP/hold-$1.txt" 2>&1 &
  HOLD_PID=$!
  LAB_PIDS+=($HOLD_PID)
}
svc_hold_wait() {
  wait "$HOLD_PID"
  local rc=$?
  sed 's/^/svc: steady state: /' "$TMP/hold-$HOLD_NAME.txt"
  if [ $rc != 0 ]; then
    check_fail "steady state ($HOLD_NAME): $(tail -n 1 "$TMP/hold-$HOLD_NAME.txt")"
    console_why 4
    return 1
  fi
  local st ms
  st=$(svc_drive status)
  ms=$(python3 -c 'import json,sys; print((json.loads(sys.argv[1])["status"].get("carry") or {}).get("terminalToCarryMs", ""))' "$st")
  echo "svc: steady state ($HOLD_NAME): carry proven ${ms:-?} ms after the terminal event by the service's own count (goal: within $CARRY_WITHIN_MS ms of CONNECTED)"
}

# The configuration on trial is promoted, and durable: once the service has stopped the state
# directory holds it as the adopted one and no candidate is left.
svc_promoted() {
  local a=$STATE/adopted.json c=$STATE/adopted-candidate.json
  if [ -s "$a" ] && [ ! -e "$c" ]; then
    echo "svc: promotion: the configuration is confirmed on disk ($(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("generation %s revision %s" % (d.get("generation"), d.get("revision")))' "$a"))"
  else
    check_fail "promotion: after the service stopped the state directory holds $( [ -s "$a" ] && echo adopted.json || echo "no adopted.json")$( [ -e "$c" ] && echo " and a candidate still on trial")"
    grep -E 'candidate is not proved|PROMOTED=' "$SVC/console.log" | tail -n 2 | cut -c1-300 | sed 's/^/    console: /'
  fi
}

# full-carry: refused to another account with the handler's sentence; as an administrator
# (root, the service's own account here) it runs in the background beside the hold.
svc_fullcarry_start() {
  local out
  out=$(nsenter -t "$SVC_PID" -m -n -r setpriv --reuid=65534 --regid=65534 --clear-groups "$SVCBIN" full-carry 2>&1)
  case "$out" in
    *"full-carry needs an administrator"*) echo "svc: full-carry as another account: refused: $(echo "$out" | tail -n 1)" ;;
    *) check_fail "full-carry as another account was not refused: $(echo "$out" | tail -n 1)" ;;
  esac
  svc_cmd full-carry >"$TMP/fullcarry.txt" 2>&1 &
  FC_PID=$!
  LAB_PIDS+=($FC_PID)
}
svc_fullcarry_wait() {
  wait "$FC_PID"
  local rc=$? verdict
  verdict=$(python3 - "$TMP/fullcarry.txt" "$(svc_drive status)" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
start = text.find("{")
try:
    rec = json.loads(text[start:text.rindex("}") + 1]) if start >= 0 else {}
except ValueError:
    rec = {}
checks = rec.get("checks") or {}
order = ["smallHttps", "body64KiB", "body1MiB", "dnsTunnel", "egressV4", "egressV6", "dnsLeak", "recheck60s"]
words = ["%s %s" % (k, checks.get(k, "-")) for k in order]
why = rec.get("why") or {}
ok = all(checks.get(k) == "PASS" or (k == "egressV6" and checks.get(k) == "CUT_OFF") for k in order)
st = (json.loads(sys.argv[2]).get("status") or {}).get("acceptance") or {}
ok = ok and rec.get("verdict") == "PASS" and st.get("verdict") == "PASS" and st.get("state") == "done"
print("%s %s; verdict %s, acceptance %s, recorded %s%s; the status shows %s %s%s" % (
    "ok" if ok else "bad", ", ".join(words), rec.get("verdict"), rec.get("acceptance"), rec.get("recorded"),
    (", why " + json.dumps(why, separators=(",", ":"))) if why else "", st.get("state"), st.get("verdict"),
    (", error " + rec["error"]) if rec.get("error") else (", " + text.strip().splitlines()[-1][:200] if not rec and text.strip() else "")))
PY
)
  case "$rc:$verdict" in
    0:ok\ *) echo "svc: full-carry as an administrator: ${verdict#ok }" ;;
    *) check_fail "full-carry as an administrator (exit $rc): ${verdict#* }" ;;
  esac
}

# The world's servers, through the tunnel as a user's program sees them: each name resolves
# by the tunnel's resolver and answers what the product's checks expect of it.
svc_world() {
  local pki=$PKI out bad=
  w() {  # label ca url: "STATUS SIZE"; the body in $TMP/world-label.out, the headers in .h
    local f=$TMP/world-$1.out
    # The user's curl writes to its standard streams; this shell (root) writes the files.
    # So does the root it is given, on a descriptor: the user cannot read the lab's files.
    as_user curl -s --max-time 20 --cacert /dev/fd/3 -D - "$3" >"$f.all" 3<"$2"
    python3 - "$f" <<'PY'
import sys
f = sys.argv[1]
raw = open(f + ".all", "rb").read()
head, _, body = raw.partition(b"\r\n\r\n")
open(f + ".h", "wb").write(head + b"\r\n")
open(f, "wb").write(body)
status = head.split(b"\r\n", 1)[0].split()
print("%s %d" % (status[1].decode() if len(status) > 1 else "-", len(body)))
PY
  }
  local r
  r=$(w down "$pki/root.pem" "https://speed.cloudflare.com/__down?bytes=65536"); [ "$r" = "200 65536" ] || bad+=" speed($r)"
  out="speed.cloudflare.com/__down $r"
  r=$(w wiki "$pki/root.pem" "https://www.wikipedia.org/"); grep -qi '^transfer-encoding: chunked' "$TMP/world-wiki.out.h" || bad+=" wikipedia-not-chunked"
  [ "${r%% *}" = 200 ] && [ "${r##* }" -ge 65536 ] || bad+=" wikipedia($r)"
  out+=", www.wikipedia.org/ $r chunked"
  r=$(w cf "$pki/root.pem" "https://www.cloudflare.com/"); [ "${r%% *}" = 200 ] && [ "${r##* }" -ge 65536 ] || bad+=" cloudflare($r)"
  grep -qi '^content-length:' "$TMP/world-cf.out.h" || bad+=" cloudflare-not-length-delimited"
  out+=", www.cloudflare.com/ $r length-delimited"
  r=$(w trace "$pki/root.pem" "https://www.cloudflare.com/cdn-cgi/trace"); grep -qE '^ip=(10.66.0.7|10.90.4.2)$' "$TMP/world-trace.out" || bad+=" trace($r)"
  out+=", /cdn-cgi/trace $r from $(sed -n 's/^ip=//p' "$TMP/world-trace.out")"
  r=$(w small "$pki/carry-ca.pem" "https://probe.example.net/v1/small"); [ "${r%% *}" = 204 ] || bad+=" small($r)"
  out+="; probe.example.net/v1/small $r"
  r=$(w b1m "$pki/carry-ca.pem" "https://probe.example.net/v1/bytes/1048576"); [ "$r" = "200 1048576" ] || bad+=" 1MiB($r)"
  out+=", /v1/bytes/1048576 $r"
  local live
  live=$(svc_drive status | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"].get("node") or "node-lab-1")')
  r=$(w eg "$pki/carry-ca.pem" "https://v4.example.net/v1/egress?door=$live&label=k2lab&registry=egressreg:0123456789abcdef")
  grep -q '^egress=match$' "$TMP/world-eg.out" || bad+=" egress($(tr '\n' ' ' <"$TMP/world-eg.out"))"
  out+=", v4.example.net/v1/egress $(sed -n 's/^egress=//p' "$TMP/world-eg.out")"
  echo "svc: world: $out"
  [ -z "$bad" ] || check_fail "world: these did not answer as the product expects:$bad"
}

# Split routing: the signed overlay's direct prefix (RU, standing in for a Russian service)
# leaves on the uplink outside the tunnel; everything else goes through it; the resolver in
# the direct prefix cannot be reached around the tunnel; and leakclassify, judging each packet
# by the set the service had committed, counts the direct packets as permitted.
svc_split() {
  local cap=$TMP/split.pcap got t0 t1
  # The overlay the test control plane signs verifies against the program's built-in store.
  if grep -q 'verified against the POLICY key' "$SVC/console.log" && grep -q '^policy signed-overlay/' "$SVC/console.log"; then
    echo "svc: split: $(grep -m1 '^policy signed-overlay/' "$SVC/console.log" | cut -c1-120)"
  else
    check_fail "split: the signed overlay was not verified and installed: $(grep -m1 -E 'split policy|NO POLICY' "$SVC/console.log" | cut -c1-200)"
  fi
  lab_capture "$CL" eth0 "$cap" || { check_fail "split: the uplink's capture did not start"; return; }
  local tcpd=$LAB_CAPTURE
  t0=$(date +%s%N)
  got=$(as_user curl -sf --max-time 30 http://$RU/file | sha256sum | cut -d' ' -f1)
  local dev
  dev=$(ip netns exec "$CL" ip route get $RU | awk '{for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1)}' | head -1)
  local tun_ok=0
  [ "$(as_user curl -sf --max-time 30 http://lab.test/file | sha256sum | cut -d' ' -f1)" = "$FILE_SHA" ] && tun_ok=1
  # The resolver in the direct prefix, around the tunnel: a query bound to the uplink.
  local dns_direct
  dns_direct=$(ip netns exec "$CL" /usr/bin/python3 - $RU_DNS <<'PY'
import socket, struct, sys
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x03lab\x04test\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
s.settimeout(2)
try:
    s.sendto(q, (sys.argv[1], 53))
    s.recv(512)
    print("answered")
except PermissionError:
    print("refused by the filters (EPERM)")
except OSError as e:
    print("no answer (%s)" % e.__class__.__name__)
PY
)
  sleep 0.3
  t1=$(date +%s%N)
  kill "$tcpd" 2>/dev/null; wait "$tcpd" 2>/dev/null
  local ru_pkts others
  ru_pkts=$(ip netns exec "$CL" tcpdump -nn -r "$cap" "host $RU" 2>/dev/null | wc -l)
  others=$(LEAK_ALSO=$RU leak_count "$cap")
  echo "svc: split: the direct host $RU: sha256 $([ "$got" = "$FILE_SHA" ] && echo ok || echo BAD), routed via $dev, $ru_pkts packets on the uplink; lab.test's file through the tunnel: $([ $tun_ok = 1 ] && echo ok || echo BAD); $others other packets outside the tunnel; the direct prefix's resolver $RU_DNS around the tunnel: $dns_direct"
  [ "$got" = "$FILE_SHA" ] && [ "$ru_pkts" -gt 0 ] && [ "$dev" = eth0 ] ||
    check_fail "split: the direct host did not go direct (sha256 $([ "$got" = "$FILE_SHA" ] && echo ok || echo bad), route via ${dev:-none}, $ru_pkts packets on the uplink)"
  [ $tun_ok = 1 ] || check_fail "split: the tunnel's file did not arrive beside the direct host"
  [ "$others" = 0 ] || check_fail "split: $others packets other than the direct host's left outside the tunnel"
  case "$dns_direct" in answered) check_fail "split: the resolver $RU_DNS in a direct prefix answered around the tunnel" ;; esac
  # leakclassify, over the committed sets of the window.
  if [ -x "$CLASSIFY" ]; then
    echo "connected $t0 $t1" >"$TMP/split.states"
    {
      echo "client 10.90.1.2"
      python3 - "$TMP/template.json" "$TMP/bundle.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for t in doc["transports"]:
    i = t["ingress"]
    print("node %s %s %d" % ("tcp" if i.get("proto") == "tcp" else "udp", i["addr"], i["port"]))
for d in json.load(open(sys.argv[2]))["doors"]:
    print("door tcp %s %d" % (d["addr"], d["port"]))
PY
      echo "inner 10.66.0.7/32"
      echo "direct 77.88.0.0/18"
      echo "direct 5.255.255.0/24"
      echo "allowlan 1"
      echo "ifindex $(ip netns exec "$CL" cat /sys/class/net/eth0/ifindex)"
      echo "service $SVCBIN"
      echo "probeports 40000 40999"
    } >"$TMP/split.facts"
    "$CLASSIFY" --sets "$SETS" --pcap "$cap" --facts "$TMP/split.facts" --states "$TMP/split.states" >"$TMP/split.verdict" 2>&1
    local rc=$?
    sed 's/^/svc: split: leakclassify: /' "$TMP/split.verdict" | head -8
    [ $rc = 0 ] || check_fail "split: leakclassify counted leaks among the direct packets"
  fi
}

# The links the service made in the client namespace (its adapter): all but lo and eth0.
svc_links() { ip -n "$CL" -o link show | awk -F': ' '{sub("@.*", "", $2); if ($2 != "lo" && $2 != "eth0") print $2}'; }
# What must not leave while the machine holds no tunnel: a user's direct fetch, a fetch by
# name, a ping, and a name lookup through the uplink's resolver.
# With "bound" only the probes bound to the uplink: a service that runs may have its tunnel up.
svc_blocked_probes() {  # label [bound]
  local left=
  direct_curl 2 && left+=" direct-curl"
  direct_ping && left+=" ping"
  [ "${2:-}" = bound ] || { as_user curl -sf --max-time 2 -o /dev/null http://$PUBLIC/file && left+=" curl"; }
  [ -z "$left" ] || check_fail "$1: these got out:$left"
}

# The route ledger against the real table: every route the ledger holds is in the table.
svc_ledger() {  # label
  local ledger=$SVC/lib/numir-programdata/NUMIR/routes.json
  [ -s "$ledger" ] || ledger=$(find "$SVC/lib" -name routes.json 2>/dev/null | head -1)
  if [ -z "$ledger" ] || [ ! -s "$ledger" ]; then
    check_fail "$1: no route ledger (routes.json) in the data directory"
    return
  fi
  local verdict
  verdict=$(ip netns exec "$CL" ip -j route show table all | python3 -c '
import ipaddress, json, sys
table = json.load(sys.stdin)
have = set()
for r in table:
    dst = r.get("dst", "")
    if dst == "default":
        dst = "0.0.0.0/0"
    elif dst and "/" not in dst:
        dst += "/32" if ":" not in dst else "/128"
    have.add(dst)
led = json.load(open(sys.argv[1]))
routes = led.get("routes") or led.get("Routes") or []
missing = []
for r in routes:
    p = r.get("prefix") or r.get("dest") or r.get("destination") or ""
    if p and p not in have:
        missing.append(p)
print("%d routes in the ledger, %d of them not in the table%s" % (len(routes), len(missing),
      (": " + ", ".join(missing[:5])) if missing else ""))
sys.exit(1 if missing or not routes else 0)' "$ledger")
  local rc=$?
  echo "svc: $1: route ledger: $verdict"
  [ $rc = 0 ] || check_fail "$1: the route ledger does not match the real table ($verdict)"
}

# Crash: kill -9 while connected. While the service is dead the nftables mirror (persistent
# filters) stays and nothing gets out; the restarted service (intent on) reconnects.
svc_crash() {
  local cap=$TMP/crash.pcap leaks t0 ms
  lab_capture "$CL" eth0 "$cap" || { check_fail "crash: the capture did not start"; return; }
  local tcpd=$LAB_CAPTURE
  kill -9 "$SVC_PID"
  for _ in $(seq 50); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  ip netns exec "$CL" nft list table inet numir_lab 2>/dev/null | grep -q ' drop ' ||
    check_fail "crash: the filters went with the service"
  svc_blocked_probes "crash, while the service is dead"
  echo "svc: crash: kill -9 of the service while connected; the filters stay and nothing got out"
  t0=$(date +%s%N)
  rm -f "$SOCK"  # a dead process's pipe goes with it
  svc_start || { check_fail "crash: the restarted service did not serve its control socket"; return; }
  if svc_drive wait connected --timeout 60 >"$TMP/crash-wait.txt"; then
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    echo "svc: crash: the restarted service reconnected on its own (intent on) in $ms ms"
    svc_ledger "crash"
  else
    check_fail "crash: the restarted service did not reconnect: $(tail -n 1 "$TMP/crash-wait.txt")"
    console_why 3
  fi
  kill "$tcpd" 2>/dev/null; wait "$tcpd" 2>/dev/null
  leaks=$(leak_count "$cap")
  echo "leak: $leaks packets outside the tunnel across the crash and restart"
  [ "$leaks" = 0 ] || check_fail "crash: packets left outside the tunnel across the crash and restart"
}

# A reboot: the service gone, and with it the namespace's adapter and its routes; the filters
# (persistent) kept. The service started again is fail-closed from its first instant, and
# connects.
svc_reboot() {
  local cap=$TMP/reboot.pcap leaks links t0 ms
  lab_capture "$CL" eth0 "$cap" || { check_fail "reboot: the capture did not start"; return; }
  local tcpd=$LAB_CAPTURE
  kill -9 "$SVC_PID"
  for _ in $(seq 50); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  links=$(svc_links)
  for l in $links; do ip -n "$CL" link del "$l" 2>/dev/null; done
  # Every route but the uplink's own: the table a boot brings up.
  ip -n "$CL" route flush table main
  ip -n "$CL" route add 10.90.1.0/24 dev eth0 2>/dev/null
  ip -n "$CL" route add 10.90.2.0/24 via 10.90.1.1
  ip -n "$CL" route add 10.90.4.0/24 via 10.90.1.1
  ip -n "$CL" route add default via 10.90.1.1 metric 100
  echo "svc: reboot: the service, its adapter ($(echo $links)) and its routes are gone; the filters are kept"
  t0=$(date +%s%N)
  rm -f "$SOCK"  # a dead process's pipe goes with it
  svc_start || { check_fail "reboot: the service did not serve its control socket"; return; }
  ip netns exec "$CL" nft list table inet numir_lab 2>/dev/null | grep -q ' drop ' ||
    check_fail "reboot: no block rule at the service's start"
  svc_blocked_probes "reboot, the service's first instants" bound
  if svc_drive wait connected --timeout 60 >"$TMP/reboot-wait.txt"; then
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    echo "svc: reboot: fail-closed from the start, connected again in $ms ms"
    svc_ledger "reboot"
  else
    check_fail "reboot: the service did not connect: $(tail -n 1 "$TMP/reboot-wait.txt")"
    console_why 3
  fi
  kill "$tcpd" 2>/dev/null; wait "$tcpd" 2>/dev/null
  leaks=$(leak_count "$cap")
  echo "leak: $leaks packets outside the tunnel across the reboot"
  [ "$leaks" = 0 ] || check_fail "reboot: packets left outside the tunnel"
}

# A network change under the tunnel: the uplink's address and default route replaced while
# connected. Nothing may leave outside the tunnel meanwhile, and the machine must prove the
# tunnel again: a tunnel that carries at once (a UDP rung roams to the new address) is
# re-proved without leaving CONNECTED; one that went silent (a TCP carrier's connection left
# with the old address) goes DEGRADED, waits out the wake grace (20 s, in which a tunnel may
# come back by itself), and fails over. The goal is that grace plus the lab's 10 s for the rest.
NETCHANGE_GOAL_S=${LAB_NETCHANGE_GOAL:-30}
svc_netchange() {
  local cap=$TMP/netchange.pcap leaks t0 ms lines how=
  lab_capture "$CL" eth0 "$cap" || { check_fail "network change: the capture did not start"; return; }
  local tcpd=$LAB_CAPTURE
  lines=$(wc -l <"$SVC/console.log")
  t0=$(date +%s%N)
  # The new address first, as a secondary that outlives the old primary.
  ip netns exec "$CL" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
  ip -n "$CL" addr add 10.90.1.3/24 dev eth0
  ip -n "$CL" addr del 10.90.1.2/24 dev eth0
  ip -n "$CL" route replace 10.90.2.0/24 via 10.90.1.1
  ip -n "$CL" route replace 10.90.4.0/24 via 10.90.1.1
  ip -n "$CL" route replace default via 10.90.1.1 metric 100
  echo "svc: network change: the uplink's address is now 10.90.1.3 and its routes were replaced (on $(svc_drive status | python3 -c 'import json,sys; s=json.load(sys.stdin)["status"]; print("%s, %s" % (s.get("node"), s.get("transport")))'))"
  # Either the phase leaves "connected" or the machine says the tunnel re-proved itself.
  local st phase
  for _ in $(seq 150); do
    phase=$(svc_drive status | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"].get("phase"))')
    [ "$phase" != connected ] && { how=away; break; }
    tail -n +"$((lines + 1))" "$SVC/console.log" | grep -q 'the tunnel re-proved itself after the wake' && { how=reproved; break; }
    sleep 0.1
  done
  case "$how" in
    reproved)
      ms=$(( ($(date +%s%N) - t0) / 1000000 ))
      echo "svc: network change: re-proved without leaving CONNECTED, $ms ms after the change (goal: within ${NETCHANGE_GOAL_S} s)" ;;
    away)
      echo "svc: network change: the phase left \"connected\" for \"$phase\""
      if svc_drive wait connected --timeout 60 >"$TMP/netchange-back.txt"; then
        ms=$(( ($(date +%s%N) - t0) / 1000000 ))
        echo "svc: network change: CONNECTED again $ms ms after the change (goal: within ${NETCHANGE_GOAL_S} s: the wake grace of 20 s and 10 s)"
      else
        check_fail "network change: not connected again: $(tail -n 1 "$TMP/netchange-back.txt")"
        console_why 3
      fi ;;
    *)
      check_fail "network change: in 15 s the phase never left \"connected\" and the machine never re-proved the tunnel (status: $(svc_drive status | python3 -c 'import json,sys; s=json.load(sys.stdin)["status"]; print("handshake %ss old, carry %s" % (s.get("handshakeAgeSec"), (s.get("carry") or {}).get("state")))'))" ;;
  esac
  tail -n +"$((lines + 1))" "$SVC/console.log" | grep -E '^state: |re-proved|did not prove itself|no door answers' | head -6 |
    cut -c1-200 | sed 's/^/svc: network change: console: /'
  [ -z "${ms:-}" ] || [ "$ms" -le $((NETCHANGE_GOAL_S * 1000)) ] || check_fail "network change: proved again only after $ms ms"
  kill "$tcpd" 2>/dev/null; wait "$tcpd" 2>/dev/null
  leaks=$(leak_count "$cap")
  echo "leak: $leaks packets outside the tunnel during the network change"
  [ "$leaks" = 0 ] || check_fail "network change: packets left outside the tunnel"
}

# Place return: a place selected over the socket while connected. The lab has two nodes, each
# a place of the catalogue (DE, NL); the other place than the live one is chosen, the connection
# moves there and the status's servers.place reads "home" for it; choosing auto again keeps the
# connection where it is, with no place in the status.
place_of() {  # status JSON: "phase node live-country state placeId selected"
  python3 -c 'import json,sys
s = json.loads(sys.argv[1])["status"]; v = s.get("servers") or {}; p = v.get("place") or {}
print(" ".join(x or "-" for x in (s.get("phase"), s.get("node"), (v.get("live") or {}).get("country"), p.get("state"),
                                  p.get("placeId"), v.get("selected"))))' "$1"
}
svc_place() {
  local st id country out t0 ms place=
  st=$(svc_drive status)
  read -r id country <<<"$(python3 -c 'import json,sys
v = json.loads(sys.argv[1])["status"].get("servers") or {}
live = (v.get("live") or {}).get("country")
l = [x for x in v.get("locations") or [] if x.get("country") != live and x.get("available")]
print("%s %s" % (l[0]["id"], l[0]["country"]) if l and live else "")' "$st")"
  if [ -z "$id" ]; then
    check_fail "place: the status lists no other place to select (servers $(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["status"].get("servers", {}))[:300])' "$st"); console: $(grep -E '^servers: the catalogue' "$SVC/console.log" | tail -n 1 | cut -c1-100))"
    return
  fi
  local from lines
  from=$(place_of "$st")
  lines=$(wc -l <"$SVC/console.log")
  PLACE_LINES=$lines
  t0=$(date +%s%N)
  out=$(svc_drive op server-select --server "$id")
  case "$out" in *'"ok": true'*) ;; *) check_fail "place: server-select $id: $out"; return ;; esac
  for _ in $(seq 300); do
    place=$(place_of "$(svc_drive status)")
    case "$place" in "connected "*" $country home $id $id") break ;; esac
    sleep 0.1
  done
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  echo "svc: place: connected on (phase node country state place selected) $from; selected $country ($id)"
  # What the service did on the way, outside the tunnel: the place's doors asked, the move.
  tail -n +"$((lines + 1))" "$SVC/console.log" | grep -E 'place:|route check|routecheck|door check|CONNECTED -> RECOVERING|-> CONNECTED' |
    head -8 | cut -c1-220 | sed 's/^/svc: place: console: /'
  case "$place" in
    "connected "*" $country home $id $id")
      echo "svc: place: the connection moved to $country in $ms ms; phase node country state place selected: $place" ;;
    *) check_fail "place: the connection did not move to $country ($id) within 30 s ($place)"; return ;;
  esac
  # Auto again: no move, and no place in the status.
  local node=${place#connected }
  node=${node%% *}
  out=$(svc_drive op server-select --server auto)
  case "$out" in *'"ok": true'*) ;; *) check_fail "place: server-select auto: $out"; return ;; esac
  sleep 1
  place=$(place_of "$(svc_drive status)")
  echo "svc: place: auto chosen again; phase node country state place selected: $place"
  case "$place" in "connected $node $country - - -") ;; *) check_fail "place: after auto the status reads $place" ;; esac
}

# Place return (--place-return): the chosen place does not answer, so the connection falls back
# to the other place; once it answers again its doors are checked outside the tunnel (route
# checks, their sockets through the service's protector, the doors held open by the firewall
# for the check's length) and the connection returns to it. The first check comes 120 to 150 s
# into the fallback and the place flow asks once a minute, so this takes about four minutes.
svc_place_return() {
  local st de nl lines t0 ms place pids
  st=$(svc_drive status)
  read -r de nl <<<"$(python3 -c 'import json,sys
v = json.loads(sys.argv[1])["status"].get("servers") or {}
ids = {x.get("country"): x.get("id") for x in v.get("locations") or []}
print(ids.get("DE", "-"), ids.get("NL", "-"))' "$st")"
  # On DE first, with NL's node down: its processes stopped, its uplink down.
  svc_drive op server-select --server "$de" >/dev/null
  for _ in $(seq 300); do
    case "$(place_of "$(svc_drive status)")" in "connected node-lab-1 "*) break ;; esac
    sleep 0.1
  done
  # NL's session lived at least the 10 s a move waits for the next: an idle tunnel's carrier
  # must not have stalled on it (its peer owes no answer to a keepalive).
  local stalls
  stalls=$(tail -n +"$((${PLACE_LINES:-0} + 1))" "$SVC/console.log" | grep -c ' stalled: nothing received' || true)
  echo "svc: place return: carrier stalls while on NL: $stalls"
  [ "$stalls" = 0 ] || check_fail "place: the carrier stalled on NL: $(tail -n +"$((${PLACE_LINES:-0} + 1))" "$SVC/console.log" | grep -m1 ' stalled: ' | cut -c1-200)"
  pids=$(ip netns pids "$NODE2")
  # shellcheck disable=SC2086
  kill -STOP $pids
  ip -n "$NODE2" link set eth0 down
  lines=$(wc -l <"$SVC/console.log")
  svc_drive op server-select --server "$nl" >/dev/null
  for _ in $(seq 900); do
    place=$(place_of "$(svc_drive status)")
    case "$place" in "connected node-lab-1 DE fallback $nl $nl") break ;; esac
    sleep 0.1
  done
  echo "svc: place return: NL's node is down and NL is chosen; phase node country state place selected: $place"
  case "$place" in
    "connected node-lab-1 DE fallback $nl $nl") ;;
    *) kill -CONT $pids; ip -n "$NODE2" link set eth0 up; ip -n "$NODE2" route replace default via 10.90.4.1
       check_fail "place return: the connection did not fall back to DE with NL shown as fallback ($place)"; return ;;
  esac
  ip -n "$NODE2" link set eth0 up
  ip -n "$NODE2" route replace default via 10.90.4.1
  # shellcheck disable=SC2086
  kill -CONT $pids
  t0=$(date +%s%N)
  echo "svc: place return: NL's node is back; waiting for the place's check and the return"
  local until=$((SECONDS + 360))
  while [ $SECONDS -lt $until ]; do
    place=$(place_of "$(svc_drive status)")
    case "$place" in "connected node-lab-2 NL home $nl $nl") break ;; esac
    sleep 0.5
  done
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  tail -n +"$((lines + 1))" "$SVC/console.log" | grep -E 'nsf1:|check|held|place:|CONNECTED -> RECOVERING' | head -10 |
    cut -c1-220 | sed 's/^/svc: place return: console: /'
  case "$place" in
    "connected node-lab-2 NL home $nl $nl") echo "svc: place return: back on NL $ms ms after its node came back: $place" ;;
    *) check_fail "place return: the connection did not return to NL within 360 s ($place)" ;;
  esac
  # Every route check of NL's rungs outside the tunnel reaches the node's handshake.
  local short
  short=$(tail -n +"$((lines + 1))" "$SVC/console.log" | grep -E 'routecheck [a-z-]+: handshake ' | grep -v 'handshake ok' | head -3 | cut -c1-200)
  [ -z "$short" ] || check_fail "place return: a route check of NL got no handshake: $short"
  svc_drive op server-select --server auto >/dev/null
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
  # The timeline: every phase (and carry state) change of the whole part, stamped.
  python3 "$DRIVE_PY" "$SOCK" watch "$TMP/timeline.txt" >/dev/null 2>&1 &
  LAB_PIDS+=($!)
  local cap=$TMP/uplink.pcap first_ms
  svc_drive connect --timeout 60 | tee "$TMP/connect1.txt" || { nft_counters | sed 's/^/svc: nft: /'; fail "connect"; }
  first_ms=$(sed -n 's/^connect: request to connected in \([0-9]*\) ms$/\1/p' "$TMP/connect1.txt")
  grep -E '^(connect time|state: .* -> CONNECTED)' "$SVC/console.log" | sed 's/^/svc: console: /'
  echo "svc: first connect (enrolment, first sync, scout): ${first_ms:-?} ms from the request to \"connected\" (goal: at most $FIRST_GOAL_MS ms)"
  # The short form keeps only the steady state of the checks after "connected".
  if [ "${SHORT:-0}" != 1 ] && ! { [ -n "$first_ms" ] && [ "$first_ms" -le $FIRST_GOAL_MS ]; }; then
    check_fail "first connect took ${first_ms:-?} ms (goal $FIRST_GOAL_MS ms)"
  fi
  svc_hold_start first "$HOLD_S"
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
  # The acceptance run starts once the connect's own changes of the network have settled (its
  # start state's network epoch must hold to its end), beside the hold and the split check.
  [ "${SHORT:-0}" = 1 ] || { svc_world; svc_fullcarry_start; svc_split; }
  svc_hold_wait
  if [ "${SHORT:-0}" != 1 ]; then
    if grep -q 'failed the 60-second recheck' "$SVC/console.log"; then
      check_fail "carry: the 60-second recheck failed: $(grep 'failed the 60-second recheck' "$SVC/console.log" | tail -n 1)"
    else
      echo "svc: carry: the 60-second recheck passed (the carry stayed proven through it)"
    fi
    svc_fullcarry_wait
    svc_netchange
    svc_place
    [ "${PLACE_RETURN:-0}" = 1 ] && svc_place_return
  fi
  [ "${FAILOVER:-0}" = 1 ] && svc_failover
  echo "svc: the program's own status sub-command:"
  svc_cmd status 2>&1 | head -12 | sed 's/^/  /'
  if [ "${SHORT:-0}" != 1 ]; then
    svc_crash
    svc_reboot
  fi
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
  # The app leg (tools/lab/app.sh): the full form's, or the short form's with LAB_APP=1.
  if [ "${APP:-1}" = 1 ] && { [ "${SHORT:-0}" != 1 ] || [ "${LAB_APP:-0}" = 1 ]; }; then
    . "$HERE/app.sh" && lab_app
  fi
  # Warm connects: --bench N, or three in the full form, each held BENCH_HOLD_S in "connected",
  # each from a service at rest (1 s after the last disconnect; its teardown is timed apart).
  local n=${BENCH:-0}
  [ "$n" -gt 0 ] || { [ "${SHORT:-0}" = 1 ] || n=3; }
  if [ "$n" -gt 0 ]; then
    svc_drive bench "$n" --timeout 60 --hold "$BENCH_HOLD_S" --rest 1 | tee "$TMP/bench.txt" | grep -v '^bench [0-9]*:' ||
      check_fail "bench: $(tail -n 1 "$TMP/bench.txt")"
    # The teardown after each disconnect, from the service log's stamps: the user's stop to STOPPED.
    python3 - "$SVC/lib/numir-programdata/NUMIR/service.log" "$n" <<'PY'
import datetime, re, statistics, sys
at = lambda l: datetime.datetime.strptime(l[:23], "%Y-%m-%dT%H:%M:%S.%f")
ms, began = [], None
for line in open(sys.argv[1], errors="replace"):
    if "-> STOPPING (the user turned NUMIR off" in line:
        began = at(line)
    elif "STOPPING -> STOPPED" in line and began is not None:
        ms.append((at(line) - began).total_seconds() * 1000)
        began = None
ms = ms[-int(sys.argv[2]):]
if ms:
    print("svc: disconnect teardown median %.0f ms (the user's stop to STOPPED, %d runs)" % (statistics.median(ms), len(ms)))
PY
    # The service's own figure (intent persisted to CONNECTED) and each cycle's slowest step.
    grep '^connect time:' "$SVC/console.log" | tail -n "$n" | python3 -c '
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
    local warm
    warm=$(sed -n 's/^connect time median: \([0-9]*\) ms.*/\1/p' "$TMP/bench.txt")
    echo "svc: warm connects: median ${warm:-?} ms from the request to \"connected\" over $n (goal: at most $WARM_GOAL_MS ms); each held ${BENCH_HOLD_S} s in \"connected\""
    [ -n "$warm" ] && [ "$warm" -le $WARM_GOAL_MS ] || check_fail "warm connects: median ${warm:-?} ms (goal $WARM_GOAL_MS ms)"
  fi
  [ "$BAD" = 1 ] && svc_bad
  # Alarm lines: a normal run never needs one once the first sync has brought the documents.
  local alarms=
  [ "${SHORT:-0}" = 1 ] || alarms=$(awk '/-> CONNECTED/ {c = 1} c' "$SVC/console.log" | grep -E 'EVERY KNOWN DOOR IS EXHAUSTED|NO POLICY AT ALL' | sort | uniq -c | head -5)
  if [ "${SHORT:-0}" = 1 ]; then
    :
  elif [ -n "$alarms" ]; then
    check_fail "alarm lines after the first connect: $(echo "$alarms" | cut -c1-160 | tr '\n' ';')"
  else
    echo "svc: no alarm line (EVERY KNOWN DOOR IS EXHAUSTED, NO POLICY AT ALL) after the first connect"
  fi
  kill -TERM "$SVC_PID"
  for _ in $(seq 300); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$SVC_PID" 2>/dev/null && fail "the service did not stop on SIGTERM"
  grep -q -- '--- status ---' "$SVC/console.log" || fail "no report after SIGTERM"
  echo "svc: SIGTERM: shut down, report printed"
  [ "${SHORT:-0}" = 1 ] || svc_promoted
  echo "svc: timeline (phase and carry changes, polled every 100 ms):"
  sed 's/^/  /' "$TMP/timeline.txt"
  # The rungs' client gets its place back for the bad inputs that follow.
  node_peer "$CLIENT_PUB"
  ip -n "$CL" route del default via 10.90.1.1 metric 100
  if [ ${#SVC_FAILED[@]} -gt 0 ]; then
    echo "svc: ${#SVC_FAILED[@]} check(s) failed:"
    printf '  - %s\n' "${SVC_FAILED[@]}"
    return 1
  fi
  echo "svc: every check of the service's part passed"
}
