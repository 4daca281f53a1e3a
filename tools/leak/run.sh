#!/usr/bin/env bash
# The real-packet leak check: the Linux-built service (numir-windows-service console) runs in a
# client namespace whose only uplink ("isp") reaches the doors, a node (wireguard-go) and, past
# the node, the proof target and a resolver. In the connecting, connected, recovering and
# blocked states the probe corpus (tools/leak/probe.py) leaves the client while its uplink is
# captured. Linux does not enforce the stand-in's filters, so leakclassify judges every captured
# packet by the set the service had committed at that moment, then again with one block filter
# left out, which must show leaks.
#   run.sh BUILD_DIR
# Prints "SKIP: reason" and exits 77 when the machine cannot host it.
set -uo pipefail
BUILD=$(cd "${1:?build directory}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=../lab/netns.sh
. "$ROOT/tools/lab/netns.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "the leak check needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip wg wireguard-go nginx dnsmasq python3 openssl unshare tcpdump; do
  command -v $t >/dev/null || skip "$t missing"
done
[ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || skip "libnginx-mod-stream missing"
python3 -c 'import cryptography' 2>/dev/null || skip "python3-cryptography missing"
SVCBIN=$BUILD/cmd/numir-windows-service/numir-windows-service
CLASSIFY=$BUILD/tools/leak/leakclassify
for f in "$SVCBIN" "$CLASSIFY"; do [ -x "$f" ] || skip "$f was not built"; done

id=$$
CL=lkcl-$id; ISP=lkisp-$id; NODE=lknode-$id; INET=lkinet-$id
WGIF=kw$((id % 100000))
TMP=$(mktemp -d /tmp/numir-leak.XXXXXX)
LAB_FILES+=("$TMP" "/var/run/wireguard/$WGIF.sock" "/etc/netns/$CL")
finish() {
  [ -n "${LEAK_KEEP:-}" ] && { echo "kept $TMP"; LAB_FILES=("${LAB_FILES[@]:1}"); }
  lab_cleanup
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*"
  for f in "$TMP"/*.log "$TMP"/svc/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -15 "$f"; }; done
  exit 1
}

# --- topology ----------------------------------------------------------------------------
lab_ns "$CL" || skip "cannot create network namespaces"
lab_ns "$ISP" && lab_ns "$NODE" && lab_ns "$INET" || skip "cannot create network namespaces"
lab_link "$CL" eth0 10.90.1.2/24 "$ISP" ecl 10.90.1.1/24 || skip "cannot create veth pairs"
lab_link "$ISP" enode 10.90.2.1/24 "$NODE" eth0 10.90.2.2/24 || fail "veth isp-node"
lab_link "$ISP" einet 10.90.3.1/24 "$INET" eth0 10.90.3.2/24 || fail "veth isp-inet"
for a in 11 12 13; do ip -n "$ISP" addr add 10.90.1.$a/24 dev ecl; done
# The uplink is a home router's: both families, routes everywhere (a leak would get out), its
# defaults behind the tunnel's own (metric 100, as DHCP's).
ip -n "$CL" addr add fd00:90:1::2/64 dev eth0 nodad
ip -n "$ISP" addr add fd00:90:1::1/64 dev ecl nodad
ip -n "$ISP" addr add fe80::1/64 dev ecl nodad
ip -n "$CL" route add default via 10.90.1.1 metric 100
ip -n "$CL" -6 route add default via fd00:90:1::1 dev eth0 metric 100
ip -n "$NODE" route add default via 10.90.2.1
ip -n "$INET" route add default via 10.90.3.1
ip -n "$ISP" route add 10.66.0.0/16 via 10.90.2.2
for ns in "$ISP" "$NODE"; do ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1; done
mkdir -p "/etc/netns/$CL"
echo "nameserver 10.90.3.2" >"/etc/netns/$CL/resolv.conf"
CL_IFINDEX=$(ip netns exec "$CL" cat /sys/class/net/eth0/ifindex)

# --- inet: the resolver behind the tunnel, the proof target --------------------------------
PKI=$TMP/pki
mkdir -p "$PKI" "$TMP/ngx-inet" "$TMP/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=numir-leak-root \
  -keyout "$PKI/root.key" -out "$PKI/root.pem" >/dev/null 2>&1 || fail "rig root"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=9.9.9.9 \
  -keyout "$PKI/proof.key" -out "$PKI/proof.csr" >/dev/null 2>&1 || fail "proof key"
printf 'subjectAltName=IP:9.9.9.9\n' >"$PKI/ext"
openssl x509 -req -in "$PKI/proof.csr" -CA "$PKI/root.pem" -CAkey "$PKI/root.key" -CAcreateserial -days 2 \
  -extfile "$PKI/ext" -out "$PKI/proof.pem" >/dev/null 2>&1 || fail "proof certificate"
ip -n "$INET" addr add 9.9.9.9/32 dev lo
ip -n "$ISP" route add 9.9.9.9/32 via 10.90.3.2
NGX_COMMON="daemon off; master_process off; worker_processes 1; events { worker_connections 256; }"
ngx_temps() { printf 'client_body_temp_path %s/cb; proxy_temp_path %s/px; fastcgi_temp_path %s/fc; uwsgi_temp_path %s/uw; scgi_temp_path %s/sc;' "$1" "$1" "$1" "$1" "$1"; }
cat >"$TMP/inet-nginx.conf" <<EOF
$NGX_COMMON pid $TMP/ngx-inet/nginx.pid; error_log $TMP/ngx-inet/error.log;
http { access_log off; $(ngx_temps "$TMP/ngx-inet")
  server { listen 9.9.9.9:443 ssl; ssl_certificate $PKI/proof.pem; ssl_certificate_key $PKI/proof.key;
    location / { return 204; } } }
EOF
lab_bg "$INET" "$TMP/inet-nginx.log" nginx -p "$TMP/ngx-inet" -c "$TMP/inet-nginx.conf"
lab_bg "$INET" "$TMP/dnsmasq.log" dnsmasq -k --no-resolv --no-hosts --listen-address=10.90.3.2 \
  --bind-interfaces --address=/lab.test/10.90.3.2 --pid-file="$TMP/dnsmasq.pid" --log-facility=-

# --- node --------------------------------------------------------------------------------
SK=$(wg genkey); SP=$(echo "$SK" | wg pubkey)
echo "$SK" >"$TMP/node.key"
lab_bg "$NODE" "$TMP/wggo.log" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
  wireguard-go -f "$WGIF"
WG_PID=${LAB_PIDS[-1]}
for _ in $(seq 100); do [ -S "/var/run/wireguard/$WGIF.sock" ] && break; sleep 0.05; done
[ -S "/var/run/wireguard/$WGIF.sock" ] || fail "wireguard-go opened no configuration socket"
ip netns exec "$NODE" wg set "$WGIF" private-key "$TMP/node.key" listen-port 51821 || fail "wg set"
ip -n "$NODE" addr add 10.66.0.1/32 dev "$WGIF"; ip -n "$NODE" link set "$WGIF" up
ip -n "$NODE" route add 10.66.0.7/32 dev "$WGIF"

# --- doors: the control plane in the isp, one rung, the LAN not allowed ---------------------
python3 - "$TMP" "$SP" "$ROOT" <<'PY' || fail "configuration template"
import json, os, sys
tmp, server_pub, root = sys.argv[1:4]
doc = json.load(open(os.path.join(root, "internal/clientgen/testdata/valid.json")))
plain = {"jc": 0, "jmin": 0, "jmax": 0, "s1": 0, "s2": 0, "h1": 1, "h2": 2, "h3": 3, "h4": 4, "keepalive": 25}
doc["transports"] = [
    {"id": "awg-direct", "kind": "awg", "order": 0, "schemaVersion": 2, "required": True,
     "requiredCapabilities": ["awg.v2"],
     "ingress": {"family": "v4", "addr": "10.90.2.2", "port": 51821}, "engine": plain}]
doc["serverIdentity"] = {"publicKey": server_pub, "keyVersion": 1, "nodeId": "node-leak-1"}
doc["clientIdentity"]["addresses"] = ["10.66.0.7/32"]
doc["dns"] = {"mode": "tunnel", "servers": ["10.90.3.2"]}
doc["minViableLadder"] = 1
doc["killSwitch"]["allowLan"] = False
json.dump(doc, open(os.path.join(tmp, "template.json"), "w"), indent=2)
PY
mkdir -p "$TMP/cp"
lab_bg "$ISP" "$TMP/testcp.log" python3 "$ROOT/tools/testcp/serve.py" --dir "$TMP/cp" --port-file "$TMP/cp/ports.json" \
  --state "$TMP/cp" --sync-doors 3 --sync-template "$TMP/template.json"
lab_wait_file "$TMP/cp/bundle.json" 300 || fail "the control plane did not start"
python3 - "$TMP" <<'PY' || fail "door bundle"
import json, sys
tmp = sys.argv[1]
b = json.load(open(f"{tmp}/cp/bundle.json"))
servers, doors = [], []
for i, d in enumerate(b["doors"]):
    addr = "10.90.1.%d" % (11 + i)
    servers.append("server { listen %s:%d; proxy_pass 127.0.0.1:%d; }" % (addr, d["port"], d["port"]))
    d["addr"] = addr
    doors.append("door tcp %s %d" % (addr, d["port"]))
json.dump(b, open(f"{tmp}/bundle.json", "w"), indent=2)
open(f"{tmp}/doors-stream.conf", "w").write("\n".join(servers))
open(f"{tmp}/doors.facts", "w").write("\n".join(doors) + "\n")
PY
mkdir -p "$TMP/ngx-doors"
cat >"$TMP/doors-nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
$NGX_COMMON pid $TMP/ngx-doors/nginx.pid; error_log $TMP/ngx-doors/error.log;
stream { include $TMP/doors-stream.conf; }
EOF
lab_bg "$ISP" "$TMP/doors-nginx.log" nginx -p "$TMP/ngx-doors" -c "$TMP/doors-nginx.conf"
DOORS_PID=${LAB_PIDS[-1]}
lab_wait_file "$TMP/ngx-doors/nginx.pid" 200 || fail "the doors' nginx did not start"

# --- the service -------------------------------------------------------------------------
# A copy of the program with a direct list beside it (the list is read from the program's
# folder), in a filesystem view of its own: /run (the control socket), /var/lib (the data
# directory) and the root bundle with the rig's root.
SVC=$TMP/svc
SOCK=$SVC/run/numir/numir-service
STATE=$SVC/lib/numir-programdata/NUMIR/state
SETS=$TMP/sets
mkdir -p "$SVC/bin" "$SVC/run" "$SVC/lib/numir-programdata" "$SETS"
ln "$SVCBIN" "$SVC/bin/numir-windows-service" 2>/dev/null || cp "$SVCBIN" "$SVC/bin/numir-windows-service"
echo "77.88.0.0/18" >"$SVC/bin/ru-direct.txt"
cat /etc/ssl/certs/ca-certificates.crt "$PKI/root.pem" >"$SVC/ca.crt" 2>/dev/null || cp "$PKI/root.pem" "$SVC/ca.crt"
cat >"$SVC/view" <<EOF
#!/bin/sh
mount --bind "$SVC/run" /run && mount --bind "$SVC/lib" /var/lib &&
  mount --bind "$SVC/ca.crt" /etc/ssl/certs/ca-certificates.crt || exit 97
exec env NUMIR_BOOTSTRAP="$TMP/bundle.json" NUMIR_LEAK_DUMP="$SETS" "\$@"
EOF
SVC_PID=
svc_start() {  # log
  lab_bg "$CL" "$1" unshare -m --propagation private sh "$SVC/view" "$SVC/bin/numir-windows-service" console
  SVC_PID=${LAB_PIDS[-1]}
  for _ in $(seq 400); do [ -S "$SOCK" ] && return 0; kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.05; done
  return 1
}
svc_stop() {
  kill -TERM "$SVC_PID"
  for _ in $(seq 300); do kill -0 "$SVC_PID" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
probe() { ip netns exec "$CL" python3 "$HERE/probe.py" "$SOCK" "$@"; }
STATES=$TMP/states

# The uplink's capture covers the whole run, the service's own traffic included.
lab_bg "$CL" "$TMP/tcpdump.log" tcpdump -i eth0 -nn -U --time-stamp-precision=nano -w "$TMP/uplink.pcap"
TCPD_PID=${LAB_PIDS[-1]}
for _ in $(seq 200); do grep -q "listening on" "$TMP/tcpdump.log" 2>/dev/null && break; sleep 0.05; done
grep -q "listening on" "$TMP/tcpdump.log" || fail "tcpdump did not start"

svc_start "$SVC/console.log" || fail "the service did not serve its control socket"
echo "leak: the service serves its control socket"
# Connecting: the node does not know the service's key yet, so the handshake waits.
probe op connect || fail "connect"
probe probe connecting "$STATES" --timeout 30 --scope eth0 || fail "connecting"
pub=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tunnelKeyPublic"])' "$STATE/identity.json") ||
  fail "no identity after enrolment"
ip netns exec "$NODE" wg set "$WGIF" peer "$pub" allowed-ips 10.66.0.7/32 || fail "wg set peer"
probe probe connected "$STATES" --timeout 60 --scope eth0 || fail "connected"
grep -E '^connect time' "$SVC/console.log" | sed 's/^/leak: console: /'
# Recovering: the node dies under the connected tunnel, and a route of the uplink changes: the
# tunnel has to prove itself again within the wake grace, and cannot.
# (A change within 5 s of the service's own is taken for its own: the route comes and goes
# every 6 s until the phase shows.)
kill -9 "$WG_PID"
(
  for _ in $(seq 15); do
    sleep 6
    ip -n "$CL" route add 192.0.2.0/24 via 10.90.1.1 dev eth0 2>/dev/null || ip -n "$CL" route del 192.0.2.0/24
  done
) &
TOGGLE=$!
LAB_PIDS+=($TOGGLE)
probe probe recovering "$STATES" --timeout 90 --scope eth0 || fail "recovering"
kill "$TOGGLE" 2>/dev/null
# The phase shows DEGRADED first (the routes still up); then the machine gives the rung up
# (RECOVERING, the tunnel gone) and tries again against a dead node: swept with the corpus.
probe sweep 25 "$STATES" --scope eth0 || fail "the sweep after the node died"
grep -E '^state: ' "$SVC/console.log" | tail -n 6 | sed 's/^/leak: console: /'
probe op disconnect || fail "disconnect"
svc_stop || fail "the service did not stop on SIGTERM"
# Blocked: a fresh machine whose enrolment the doors cannot answer.
kill "$DOORS_PID"
rm -rf "$SVC/lib/numir-programdata" "$SVC/run/numir"
mkdir -p "$SVC/lib/numir-programdata"
svc_start "$SVC/console-blocked.log" || fail "the second service did not serve its control socket"
probe op connect || fail "connect (blocked)"
probe probe blocked "$STATES" --timeout 90 --scope eth0 || fail "blocked"
svc_stop || fail "the second service did not stop on SIGTERM"
sleep 0.3
kill "$TCPD_PID"
for _ in $(seq 50); do kill -0 "$TCPD_PID" 2>/dev/null || break; sleep 0.1; done

{
  echo "client 10.90.1.2"
  echo "client fd00:90:1::2"
  echo "client $(ip netns exec "$CL" ip -6 addr show dev eth0 scope link | awk '/inet6/ {sub("/.*", "", $2); print $2}')"
  echo "node udp 10.90.2.2 51821"
  cat "$TMP/doors.facts"
  echo "inner 10.66.0.7/32"
  echo "direct 77.88.0.0/18"
  echo "allowlan 0"
  echo "ifindex $CL_IFINDEX"
  echo "service $SVC/bin/numir-windows-service"
  echo "probeports 40000 40999"
} >"$TMP/facts"
"$CLASSIFY" --sets "$SETS" --pcap "$TMP/uplink.pcap" --facts "$TMP/facts" --states "$STATES" >"$TMP/verdict.txt" 2>&1
rc=$?
cat "$TMP/verdict.txt"
[ $rc = 0 ] || fail "packets leaked around the tunnel"
# The check must be able to fail: every state's probes reached the wire (a state whose probes
# all rode the tunnel shows nothing to judge) ...
for s in connecting connected recovering blocked; do
  grep -Eq "^leak: $s: [0-9]+ packets \([1-9][0-9]* probes\)" "$TMP/verdict.txt" ||
    fail "no probe of the $s state reached the uplink"
done
# ... and without the IPv4 connect layer's block-all the same capture leaks.
"$CLASSIFY" --sets "$SETS" --pcap "$TMP/uplink.pcap" --facts "$TMP/facts" --states "$STATES" \
  --omit "block-all/ALE_AUTH_CONNECT_V4" >"$TMP/verdict-omit.txt" 2>&1
rc=$?
grep -E '^leak: (left out|[a-z]+:)' "$TMP/verdict-omit.txt" | sed 's/^leak:/leak: without the block:/'
[ $rc = 1 ] || fail "with a block filter left out the classifier found no leak (exit $rc)"
grep -E '^leak: LEAK ' "$TMP/verdict-omit.txt" | head -n 3 | sed 's/^leak:/leak: without the block:/'
grep -Eq '^leak: LEAK (connecting|blocked): .* permitted by ' "$TMP/verdict-omit.txt" ||
  fail "with a block filter left out no permitted leak was named in connecting or blocked"
# ... and the route check fires: were the tunnel to hold an IPv6 address, the IPv6 probes that
# left by the uplink while connected would have gone around it.
sed 's|^inner .*|inner 10.66.0.7/32\ninner fd00:66::7/128|' "$TMP/facts" >"$TMP/facts-v6"
"$CLASSIFY" --sets "$SETS" --pcap "$TMP/uplink.pcap" --facts "$TMP/facts-v6" --states "$STATES" >"$TMP/verdict-v6.txt" 2>&1
rc=$?
grep -E '^leak: connected:' "$TMP/verdict-v6.txt" | sed 's/^leak:/leak: with IPv6 in the tunnel:/'
[ $rc = 1 ] && grep -Eq '^leak: LEAK connected: .* routed around the tunnel' "$TMP/verdict-v6.txt" ||
  fail "the route check found nothing routed around a tunnel that would carry IPv6 (exit $rc)"
echo "leak: ok: no leak in any state; one filter left out, or IPv6 owed to the tunnel, shows leaks"
