#!/usr/bin/env bash
# The lab: a client namespace whose only uplink is an "isp" namespace, the control plane's
# doors there, a node behind it with the peers of every rung, and an "inet" namespace beyond
# the node. The lab's client (labdrive, over the portable boundary) enrols, syncs and climbs
# each rung; each rung must carry a known file, a name lookup and a TCP flow.
#   run.sh BUILD_DIR [--seconds N] [--rungs a,b,...] [--short] [--bad] [--bench N] [--failover]
#          [--no-service] [--no-app] [--node wg|awg|ours] [--place-return]
# --short: one rung of each family (awg-direct, ntls, web, vision, xhttp-stream-one).
# --bad: also the bad-input cases (a node that is down, an unknown signer, a door answering
# garbage; and for the service a second console run, an idle client and a squatter's socket).
# --bench N: N connects and disconnects of the service, timed. --failover: the node dies while
# the service is connected and comes back (nothing may leave meanwhile). --place-return: a
# chosen place that did not answer is returned to once it does (about four minutes more).
# --no-service: the rungs only. --no-app: the service's part without the app leg
# (tools/lab/app.sh, the full form's). --node: the node's device at port 51821, which every rung but
# the obfuscated one reaches: wg (default) wireguard-go configured by wg; awg the protocol's
# reference daemon (LAB_AWG_REFERENCE) and ours our own device (awgrun), both with AmneziaWG
# parameters that the issued configuration carries to the client (the second node runs the same).
# Prints "SKIP: reason" and exits 77 when the machine cannot host the lab.
set -u
BUILD=${1:?build directory}
shift
SECONDS_EACH=5
RUNGS=
SHORT=0
BAD=0
SERVICE=1
APP=1
BENCH=0
FAILOVER=0
PLACE_RETURN=0
NODE_KIND=wg
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_EACH=$2; shift ;;
    --rungs) RUNGS=$2; shift ;;
    --short) SHORT=1 ;;
    --bad) BAD=1 ;;
    --no-service) SERVICE=0 ;;
    --no-app) APP=0 ;;
    --bench) BENCH=$2; shift ;;
    --failover) FAILOVER=1 ;;
    --place-return) PLACE_RETURN=1 ;;
    --node) NODE_KIND=$2; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SHARED=${NUMIR_SHARED_DIR:-$ROOT/../shared}
. "$HERE/netns.sh"
DRIVE=$BUILD/tools/lab/labdrive
AWGRUN=$BUILD/tools/awgbench/awgrun
SERVE=$BUILD/tools/carrierbench/relayserve
XSERVE=$BUILD/tools/carrierbench/xrayserve
ALL="awg-direct awg-obfuscated relay ntls web vision xhttp-stream-one xhttp-packet-up"
if [ -z "$RUNGS" ]; then
  if [ $SHORT = 1 ]; then RUNGS="awg-direct ntls web vision xhttp-stream-one"; else RUNGS=$ALL; fi
else
  RUNGS=${RUNGS//,/ }
fi

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "the lab needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip wg wireguard-go iperf3 curl nginx dnsmasq python3 sha256sum openssl unshare nsenter setpriv tcpdump nft; do
  command -v $t >/dev/null || skip "$t missing"
done
[ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || skip "libnginx-mod-stream missing"
python3 -c 'import cryptography' 2>/dev/null || skip "python3-cryptography missing"
for f in "$DRIVE" "$SERVE" "$BUILD/cmd/numir-windows-service/numir-windows-service"; do [ -x "$f" ] || skip "$f was not built"; done
case "$NODE_KIND" in
  wg) ;;
  awg) [ -x "${LAB_AWG_REFERENCE:-}" ] || { echo "FAIL: --node awg: the reference daemon was not built (LAB_AWG_REFERENCE)"; exit 1; } ;;
  ours) [ -x "$AWGRUN" ] || { echo "FAIL: --node ours: $AWGRUN was not built"; exit 1; } ;;
  *) echo "run.sh: --node takes wg, awg or ours" >&2; exit 2 ;;
esac

id=$$
CL=labcl-$id; ISP=labisp-$id; NODE=labnode-$id; INET=labinet-$id
# A second node in another place (NL), with one direct rung: the place a choice moves to.
NODE2=labnl-$id
WGIF=lw$((id % 100000))
WGIF2=lv$((id % 100000))
AWGIF=la$((id % 100000))
TUN=lt$((id % 100000))
TMP=$(mktemp -d /tmp/numir-lab.XXXXXX)
# The node's configuration socket: the reference daemon keeps its own directory.
NODESOCK=/var/run/wireguard/$WGIF.sock
[ "$NODE_KIND" = awg ] && NODESOCK=/var/run/amneziawg/$WGIF.sock
NODESOCK2=${NODESOCK%/*}/$WGIF2.sock
LAB_FILES+=("$TMP" "$NODESOCK" "$NODESOCK2" "/var/run/amneziawg/$AWGIF.sock" "/etc/netns/$CL")
LAB_DRV=
finish() {
  if [ -n "$LAB_DRV" ]; then
    [ -n "${DRV[1]:-}" ] && echo quit >&"${DRV[1]}" 2>/dev/null
    for _ in $(seq 30); do kill -0 "$LAB_DRV" 2>/dev/null || break; sleep 0.1; done
    kill "$LAB_DRV" 2>/dev/null
  fi
  [ -n "${LAB_KEEP:-}" ] && [ -d "$TMP/app" ] && echo "lab: the app's frames (app-<step>.png) and trees: $TMP/app"
  [ -n "${LAB_KEEP:-}" ] && { echo "kept $TMP"; LAB_FILES=("${LAB_FILES[@]:1}"); }
  lab_cleanup
}
trap finish EXIT
trap 'exit 1' INT TERM
FAILED=0
fail() {
  echo "FAIL: $*"
  for f in "$TMP"/*.log "$TMP"/svc/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -15 "$f"; }; done
  exit 1
}

# --- topology ----------------------------------------------------------------------------
lab_ns "$CL" || skip "cannot create network namespaces"
lab_ns "$ISP" && lab_ns "$NODE" && lab_ns "$INET" && lab_ns "$NODE2" || skip "cannot create network namespaces"
lab_link "$CL" eth0 10.90.1.2/24 "$ISP" ecl 10.90.1.1/24 || skip "cannot create veth pairs"
lab_link "$ISP" enode 10.90.2.1/24 "$NODE" eth0 10.90.2.2/24 || fail "veth isp-node"
lab_link "$ISP" einet 10.90.3.1/24 "$INET" eth0 10.90.3.2/24 || fail "veth isp-inet"
lab_link "$ISP" enode2 10.90.4.1/24 "$NODE2" eth0 10.90.4.2/24 || fail "veth isp-node2"
for a in 11 12 13; do ip -n "$ISP" addr add 10.90.1.$a/24 dev ecl; done
# The client reaches the isp's doors and the node; everything else only through the tunnel.
ip -n "$CL" route add 10.90.2.0/24 via 10.90.1.1
ip -n "$CL" route add 10.90.4.0/24 via 10.90.1.1
ip -n "$NODE" route add default via 10.90.2.1
ip -n "$NODE2" route add default via 10.90.4.1
ip -n "$INET" route add default via 10.90.3.1
ip -n "$ISP" route add 10.66.0.0/16 via 10.90.2.2
for ns in "$ISP" "$NODE" "$NODE2"; do ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1; done
# The client's tunnel address is the same at both nodes; the second one's traffic leaves under
# the node's own address, so that inet's answers find their way back to it.
printf 'table ip labnat {\n chain post {\n  type nat hook postrouting priority 100;\n  ip saddr 10.66.0.0/16 oifname "eth0" masquerade\n }\n}\n' |
  ip netns exec "$NODE2" nft -f - || fail "the second node's masquerade"
# The isp forwards no client packet to inet: only the node may go there.
ip netns exec "$ISP" sysctl -qw net.ipv4.conf.all.rp_filter=0
mkdir -p "/etc/netns/$CL"
# The machine's resolvers: the lab's, beyond the tunnel, and one inside the split policy's
# direct prefix (77.88.0.0/18), which the policy must carve out of the direct set.
printf 'nameserver 10.90.3.2\nnameserver 77.88.8.8\n' >"/etc/netns/$CL/resolv.conf"

# --- inet: the file, the name, the flow's server ---------------------------------------
mkdir -p "$TMP/www" "$TMP/ngx-inet"
# The short form fetches 1 MiB: its slowest rungs would spend most of its time on 16.
FILE_MIB=16
[ $SHORT = 1 ] && FILE_MIB=1
head -c $((FILE_MIB << 20)) /dev/urandom >"$TMP/www/file"
FILE_SHA=$(sha256sum "$TMP/www/file" | cut -d' ' -f1)
NGX_COMMON="daemon off; master_process off; worker_processes 1; events { worker_connections 256; }"
ngx_temps() { printf 'client_body_temp_path %s/cb; proxy_temp_path %s/px; fastcgi_temp_path %s/fc; uwsgi_temp_path %s/uw; scgi_temp_path %s/sc;' "$1" "$1" "$1" "$1" "$1"; }
cat >"$TMP/inet-nginx.conf" <<EOF
$NGX_COMMON pid $TMP/ngx-inet/nginx.pid; error_log $TMP/ngx-inet/error.log;
http { access_log off; $(ngx_temps "$TMP/ngx-inet")
  server { listen 10.90.3.2:80; root $TMP/www; } }
EOF
lab_bg "$INET" "$TMP/inet-nginx.log" nginx -p "$TMP/ngx-inet" -c "$TMP/inet-nginx.conf"
lab_wait_file "$TMP/ngx-inet/nginx.pid" 200 || fail "inet's nginx did not start"
# The world the product expects, inside inet: the carry proof's sites (WORLD: a sized download,
# an encyclopedia's front page answered chunked, a CDN's home and trace pages, under a
# certificate of the lab's root) and the full-carry run's targets (CARRY: the test control
# plane's --carry listeners, its CA beside the lab's root, its DNS server behind dnsmasq).
# Beside them, inside the split policy's direct prefix 77.88.0.0/18, a host standing in for a
# Russian service (RU) and a resolver (RU_DNS) that the machine must never let anyone reach.
# The public resolvers the route check and the proof ask (PUBLIC_DNS, dnsmasq on each, with the
# large TXT answer the volume check asks for) and a public address of the web server (PUBLIC:
# the lab's own addresses are all LAN ones, which the document lets past).
# CARRY6: the targets' IPv6 name, an address no path of the lab's carries (the tunnel has no IPv6).
WORLD=198.51.100.10 CARRY=198.51.100.20 CARRY6=2001:db8:90::20 RU=77.88.55.80 RU_DNS=77.88.8.8 PUBLIC=203.0.113.80
PUBLIC_DNS="1.1.1.1 8.8.8.8 9.9.9.9"
# On inet's loopback: not every kernel has dummy devices.
for a in $WORLD $CARRY $RU $RU_DNS $PUBLIC $PUBLIC_DNS; do
  ip -n "$INET" addr add $a/32 dev lo || fail "inet's address $a"
  case $a in 198.51.100.* | 77.88.*) ;; *) ip -n "$ISP" route add $a/32 via 10.90.3.2 ;; esac
done
for p in 198.51.100.0/24 77.88.0.0/18; do ip -n "$ISP" route add $p via 10.90.3.2; done
PKI=$TMP/pki
mkdir -p "$PKI" "$TMP/world/wikipedia" "$TMP/world/cloudflare" "$TMP/ngx-world" "$TMP/carry"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=numir-lab-root \
  -keyout "$PKI/root.key" -out "$PKI/root.pem" >/dev/null 2>&1 || fail "lab root"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=www.cloudflare.com \
  -keyout "$PKI/world.key" -out "$PKI/world.csr" >/dev/null 2>&1 || fail "the world's key"
printf 'subjectAltName=DNS:speed.cloudflare.com,DNS:www.cloudflare.com,DNS:www.wikipedia.org\n' >"$PKI/world.ext"
openssl x509 -req -in "$PKI/world.csr" -CA "$PKI/root.pem" -CAkey "$PKI/root.key" -CAcreateserial -days 2 \
  -extfile "$PKI/world.ext" -out "$PKI/world.pem" >/dev/null 2>&1 || fail "the world's certificate"
head -c 65536 /dev/urandom >"$TMP/world/down-65536"
# 96 KiB pages: the proof wants at least 64 KiB of each.
python3 -c 'import sys; sys.stdout.write("<!doctype html><title>lab</title>\n" + ("<p>" + "w" * 120 + "</p>\n") * 780)' \
  >"$TMP/world/wikipedia/index.html"
cp "$TMP/world/wikipedia/index.html" "$TMP/world/cloudflare/index.html"
lab_bg "$INET" "$TMP/carry.log" python3 "$ROOT/tools/testcp/serve.py" --dir "$TMP/carry" --port-file "$TMP/carry/ports.json" \
  --sync-doors 0 --carry --carry-answer $CARRY --carry-answer6 $CARRY6 --carry-host $CARRY --carry-port 443 \
  --carry-egress node-lab-1=10.66.0.7,node-lab-2=10.90.4.2 --carry-dns-inside 127.0.0.1
lab_wait_file "$TMP/carry/ports.json" 300 || fail "the full-carry targets did not start"
CARRY_DNS=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["carry"]["dns"])' "$TMP/carry/ports.json")
python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["carry"]["ca"])' "$TMP/carry/ports.json" >"$PKI/carry-ca.pem"
cat >"$TMP/world-nginx.conf" <<EOF
$NGX_COMMON pid $TMP/ngx-world/nginx.pid; error_log $TMP/ngx-world/error.log;
http { access_log off; $(ngx_temps "$TMP/ngx-world")
  ssl_certificate $PKI/world.pem; ssl_certificate_key $PKI/world.key;
  server { listen $WORLD:443 ssl; server_name speed.cloudflare.com;
    location = /__down { default_type application/octet-stream; alias $TMP/world/down-65536; } }
  server { listen $WORLD:443 ssl; server_name www.wikipedia.org; root $TMP/world/wikipedia; ssi on; }
  server { listen $WORLD:443 ssl; server_name www.cloudflare.com; root $TMP/world/cloudflare;
    location = /cdn-cgi/trace { default_type text/plain;
      return 200 "fl=lab\nh=\$host\nip=\$remote_addr\nvisit_scheme=https\nhttp=http/1.1\nloc=DE\ntls=TLSv1.3\n"; } }
  server { listen $RU:80; root $TMP/www; } }
EOF
lab_bg "$INET" "$TMP/world-nginx.log" nginx -p "$TMP/ngx-world" -c "$TMP/world-nginx.conf"
lab_wait_file "$TMP/ngx-world/nginx.pid" 200 || fail "the world's nginx did not start"
TXT=$(python3 -c 'print(",".join(["v=lab-" + "t" * 240] * 5))')
lab_bg "$INET" "$TMP/dnsmasq.log" dnsmasq -k --no-resolv --no-hosts --listen-address=10.90.3.2 --listen-address=$RU_DNS \
  $(for a in $PUBLIC_DNS; do printf -- '--listen-address=%s ' $a; done) --txt-record=google.com,$TXT \
  --bind-interfaces --address=/lab.test/10.90.3.2 --address=/speed.cloudflare.com/$WORLD \
  --address=/www.wikipedia.org/$WORLD --address=/www.cloudflare.com/$WORLD --address=/ru.lab.test/$RU \
  --server=/example.net/127.0.0.1#$CARRY_DNS --pid-file="$TMP/dnsmasq.pid" --log-facility=-
ip netns exec "$INET" iperf3 -s -D -p 5201 --pidfile "$TMP/iperf3.pid" --logfile "$TMP/iperf3.log"

# --- node: the peers of every rung --------------------------------------------------------
SK=$(wg genkey); SP=$(echo "$SK" | wg pubkey)
echo "$SK" >"$TMP/node.key"
# The device-scoped parameters of the document (jc..h4), the same on the node: plain for
# wireguard-go, which speaks none of them; AmneziaWG's junk, padding and headers otherwise.
if [ "$NODE_KIND" = wg ]; then
  DEV_PARAMS="jc=0 jmin=0 jmax=0 s1=0 s2=0 h1=1 h2=2 h3=3 h4=4"
else
  DEV_PARAMS="jc=4 jmin=40 jmax=70 s1=15 s2=18 h1=1831445607 h2=1098316523 h3=2097318274 h4=1526430381"
fi
hx() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }
uapi() {  # socket text: writes the text, fails unless the daemon answers errno=0
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].rstrip("\n").encode() + b"\n\n")
out = b""
while not out.endswith(b"\n\n"):
    b = s.recv(4096)
    if not b:
        break
    out += b
sys.exit(0 if b"errno=0" in out else out.decode())
PY
}
case "$NODE_KIND" in
  wg) lab_bg "$NODE" "$TMP/node-dev.log" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f "$WGIF" ;;
  awg) lab_bg "$NODE" "$TMP/node-dev.log" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error "$LAB_AWG_REFERENCE" -f "$WGIF" ;;
  ours) lab_bg "$NODE" "$TMP/node-dev.log" "$AWGRUN" "$WGIF" ;;
esac
for _ in $(seq 200); do [ -S "$NODESOCK" ] && break; sleep 0.05; done
[ -S "$NODESOCK" ] || fail "the node's device ($NODE_KIND) opened no configuration socket"
if [ "$NODE_KIND" = wg ]; then
  ip netns exec "$NODE" wg set "$WGIF" private-key "$TMP/node.key" listen-port 51821 || fail "wg set"
else
  uapi "$NODESOCK" "$(printf 'set=1\nprivate_key=%s\nlisten_port=51821\n%s\n' "$(hx "$SK")" \
    "$(echo "$DEV_PARAMS" | tr ' ' '\n')")" || fail "the node's device ($NODE_KIND) refused its settings"
fi
ip -n "$NODE" addr add 10.66.0.1/32 dev "$WGIF"; ip -n "$NODE" link set "$WGIF" up
ip -n "$NODE" route add 10.66.0.7/32 dev "$WGIF"
# The node's one client: the lab's, then the service's (it enrols with a key of its own).
node_peer() {
  if [ "$NODE_KIND" = wg ]; then
    ip netns exec "$NODE" wg set "$WGIF" peer "$1" allowed-ips 10.66.0.7/32
  else
    uapi "$NODESOCK" "$(printf 'set=1\npublic_key=%s\nreplace_allowed_ips=true\nallowed_ip=10.66.0.7/32\n' "$(hx "$1")")"
  fi
}

# The second node: the same kind of device under the same key, one direct rung at port 51821.
case "$NODE_KIND" in
  wg) lab_bg "$NODE2" "$TMP/node2-dev.log" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f "$WGIF2" ;;
  awg) lab_bg "$NODE2" "$TMP/node2-dev.log" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error "$LAB_AWG_REFERENCE" -f "$WGIF2" ;;
  ours) lab_bg "$NODE2" "$TMP/node2-dev.log" "$AWGRUN" "$WGIF2" ;;
esac
for _ in $(seq 200); do [ -S "$NODESOCK2" ] && break; sleep 0.05; done
[ -S "$NODESOCK2" ] || fail "the second node's device ($NODE_KIND) opened no configuration socket"
if [ "$NODE_KIND" = wg ]; then
  ip netns exec "$NODE2" wg set "$WGIF2" private-key "$TMP/node.key" listen-port 51821 || fail "wg set (second node)"
else
  uapi "$NODESOCK2" "$(printf 'set=1\nprivate_key=%s\nlisten_port=51821\n%s\n' "$(hx "$SK")" \
    "$(echo "$DEV_PARAMS" | tr ' ' '\n')")" || fail "the second node's device ($NODE_KIND) refused its settings"
fi
ip -n "$NODE2" addr add 10.66.0.1/32 dev "$WGIF2"; ip -n "$NODE2" link set "$WGIF2" up
ip -n "$NODE2" route add 10.66.0.7/32 dev "$WGIF2"

want() { case " $RUNGS " in *" $1 "*) return 0 ;; esac; return 1; }
# The obfuscated rung's settings, the same on both sides.
# A document holds one set of device-scoped parameters (jc..h4) for all its rungs, plain here
# for wireguard-go; this rung's own payload adds what is per rung: padding of the cookie and
# transport messages and a leading packet, which only the reference daemon speaks.
OBF="$DEV_PARAMS s3=16 s4=8"
OBF_I1="<b 0x0102a0b0><r 24>"
REF=${LAB_AWG_REFERENCE:-}
if want awg-obfuscated && [ ! -x "$REF" ]; then
  echo "its peer, the reference daemon, was not built (LAB_AWG_REFERENCE)" >"$TMP/why-awg-obfuscated"
elif want awg-obfuscated; then
  lab_bg "$NODE" "$TMP/awg-ref.log" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error "$REF" -f "$AWGIF"
  for _ in $(seq 100); do [ -S "/var/run/amneziawg/$AWGIF.sock" ] && break; sleep 0.05; done
  [ -S "/var/run/amneziawg/$AWGIF.sock" ] || fail "the reference daemon opened no configuration socket"
  uapi "/var/run/amneziawg/$AWGIF.sock" "$(printf 'set=1\nprivate_key=%s\nlisten_port=51822\n%s\ni1=%s\n\n' "$(hx "$SK")" \
    "$(echo "$OBF" | tr ' ' '\n')" "$OBF_I1")" || fail "the reference daemon refused its settings"
  ip -n "$NODE" addr add 10.66.0.1/32 dev "$AWGIF"; ip -n "$NODE" link set "$AWGIF" up
fi
serve() {  # dir mode host port [namespace]: forwards to that node's own device
  mkdir -p "$1"
  lab_bg "${5:-$NODE}" "$1.log" "$SERVE" "$2" "$3" "$4" 127.0.0.1:51821 "$1"
  SERVE_PID=${LAB_PIDS[-1]}
  lab_wait_file "$1/spki" || fail "relayserve $2 did not start"
}
NTLS_PID=
if want ntls; then serve "$TMP/ntls" tls 10.90.2.2 8443; NTLS_PID=$SERVE_PID; fi
# The second node carries a TCP door of its own, as a fleet's node does: the service's document
# holds it, though the rungs above never climb it.
serve "$TMP/ntls-nl" tls 10.90.4.2 8443 "$NODE2"
if want relay; then
  serve "$TMP/relay" plain 127.0.0.1 9000
  mkdir -p "$TMP/ngx-relay"
  cat >"$TMP/relay-nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
$NGX_COMMON pid $TMP/ngx-relay/nginx.pid; error_log $TMP/ngx-relay/error.log;
stream { server { listen 10.90.2.2:8444 ssl; ssl_certificate $TMP/relay/cert.pem;
  ssl_certificate_key $TMP/relay/key.pem; ssl_protocols TLSv1.3; proxy_pass 127.0.0.1:9000; } }
EOF
  lab_bg "$NODE" "$TMP/relay-nginx.log" nginx -p "$TMP/ngx-relay" -c "$TMP/relay-nginx.conf"
fi
if want web; then serve "$TMP/web" web 10.90.2.2 8445; fi
xserve() {  # mode host rung
  [ -x "$XSERVE" ] || fail "$XSERVE was not built"
  mkdir -p "$TMP/x-$1"
  lab_bg "$NODE" "$TMP/x-$1.log" "$XSERVE" "$1" "$2" "$TMP/x-$1"
  # A peer that cannot start fails its rung with the reason; the other rungs still run.
  lab_wait_file "$TMP/x-$1/xport" 1200 && return 0
  echo "its server did not start: $(tail -n 1 "$TMP/x-$1.log")" >"$TMP/why-$3"
  return 1
}
if want vision; then
  # The REALITY server listens on the node's loopback; nginx carries the node's port to it.
  if xserve vision 127.0.0.1 vision; then
    mkdir -p "$TMP/ngx-vision"
    cat >"$TMP/vision-nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
$NGX_COMMON pid $TMP/ngx-vision/nginx.pid; error_log $TMP/ngx-vision/error.log;
stream { server { listen 10.90.2.2:8446; proxy_pass 127.0.0.1:$(cat "$TMP/x-vision/xport"); } }
EOF
    lab_bg "$NODE" "$TMP/vision-nginx.log" nginx -p "$TMP/ngx-vision" -c "$TMP/vision-nginx.conf"
    echo 8446 >"$TMP/x-vision/port"
  fi
fi
for m in stream-one packet-up; do
  if want xhttp-$m && xserve $m 10.90.2.2 xhttp-$m; then cp "$TMP/x-$m/xport" "$TMP/x-$m/port"; fi
done

# --- doors: the control plane in the isp, on three addresses --------------------------------
LAB_ROOT=$ROOT LAB_DEV="$DEV_PARAMS" LAB_OBF=$OBF LAB_OBF_I1=$OBF_I1 python3 - "$TMP" "$SP" <<'PY' || fail "configuration template"
import base64, json, os, sys
tmp, server_pub = sys.argv[1], sys.argv[2]
root = os.environ.get("LAB_ROOT")
doc = json.load(open(os.path.join(root, "internal/clientgen/testdata/valid.json")))
plain = {k: int(v) for k, v in (kv.split("=") for kv in os.environ["LAB_DEV"].split())}
plain["keepalive"] = 25
obf = dict(kv.split("=") for kv in os.environ["LAB_OBF"].split())
# The rung's own parameters: the document's one engine block stays plain for every rung.
obf = {k: int(v) for k, v in obf.items()}
obf["i1"] = os.environ["LAB_OBF_I1"]
def read(p):
    return open(os.path.join(tmp, p)).read().strip() if os.path.exists(os.path.join(tmp, p)) else "00" * 32
psk = base64.b64encode(b"\x5a" * 32).decode()
def ntls_rung(rid, order, port, spki, addr="10.90.2.2"):
    return {"id": rid, "kind": "ntls", "order": order, "schemaVersion": 2, "required": False,
            "requiredCapabilities": ["ntls.v2"],
            "ingress": {"family": "v4", "addr": addr, "port": port, "proto": "tcp"},
            "engine": plain, "opaqueConfig": {"version": 2, "endpoints": [
                {"id": rid + "-1", "addr": addr, "port": port, "serverName": "relay.test", "spkiSha256": spki}],
                "psk": psk}}
doc["transports"] = [
    {"id": "awg-direct", "kind": "awg", "order": 0, "schemaVersion": 2, "required": True,
     "requiredCapabilities": ["awg.v2"],
     "ingress": {"family": "v4", "addr": "10.90.2.2", "port": 51821}, "engine": plain},
    {"id": "awg-obfuscated", "kind": "awg", "order": 1, "schemaVersion": 2, "required": False,
     "requiredCapabilities": ["awg.opaque.v1"],
     "ingress": {"family": "v4", "addr": "10.90.2.2", "port": 51822}, "engine": plain,
     "opaqueConfig": {"version": 2, "profileId": "lab-obfuscated", "params": obf}},
    ntls_rung("ntls", 2, 8443, read("ntls/spki")),
    ntls_rung("relay", 3, 8444, read("relay/spki")),
]
def xray_rung(rid, order, family, sub, extra):
    d = os.path.join(tmp, "x-" + sub)
    if not os.path.exists(os.path.join(d, "port")):
        return []
    params = {"uuid": "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64", "serverName": "dest.test",
              "publicKey": open(os.path.join(d, "xpub")).read().strip(), "shortId": "0123456789abcdef", "fingerprint": "chrome_2609",
              "target": "127.0.0.1:51821"}
    params.update(extra)
    return [{"id": rid, "kind": "xray", "order": order, "schemaVersion": 1, "required": False,
             "nodeId": "node-lab-1", "publicKey": server_pub,
             "requiredCapabilities": ["xray.xhttp.v1" if family == "xhttp" else "xray.v1"],
             "ingress": {"family": "v4", "addr": "10.90.2.2", "port": int(open(os.path.join(d, "port")).read()),
                         "proto": "tcp"},
             "engine": plain, "opaqueConfig": {"version": 1, "profileId": rid, "family": family, "params": params}}]
doc["transports"] += xray_rung("vision", 4, "vision", "vision", {"flow": "xtls-rprx-vision"})
doc["transports"] += xray_rung("xhttp-stream-one", 5, "xhttp", "stream-one", {"path": "/bench", "mode": "stream-one"})
doc["transports"] += xray_rung("xhttp-packet-up", 6, "xhttp", "packet-up", {"path": "/bench", "mode": "packet-up"})
# Every rung names its node (the two places of the catalogue); the document's server identity
# is the control plane's own node, which is never a place.
for t in doc["transports"]:
    t.setdefault("nodeId", "node-lab-1")
    t.setdefault("publicKey", server_pub)
doc["transports"].append(
    {"id": "awg-nl", "kind": "awg", "order": 7, "schemaVersion": 2, "required": False,
     "requiredCapabilities": ["awg.v2"], "nodeId": "node-lab-2", "publicKey": server_pub,
     "ingress": {"family": "v4", "addr": "10.90.4.2", "port": 51821}, "engine": plain})
nl_door = ntls_rung("ntls-nl", 8, 8443, read("ntls-nl/spki"), "10.90.4.2")
nl_door.update({"nodeId": "node-lab-2", "publicKey": server_pub})
doc["transports"].append(nl_door)
doc["serverIdentity"] = {"publicKey": server_pub, "keyVersion": 1, "nodeId": "node-sync-0"}
doc["clientIdentity"]["addresses"] = ["10.66.0.7/32"]
doc["dns"] = {"mode": "tunnel-only", "servers": ["10.90.3.2"]}
doc["minViableLadder"] = 1
json.dump(doc, open(os.path.join(tmp, "template.json"), "w"), indent=2)
PY
mkdir -p "$TMP/cp"
# The server catalogue: the lab's two nodes, each in a place of its own.
cat >"$TMP/catalogue.json" <<'EOF'
{"revision": 41, "locations": [{"country": "DE", "city": "Frankfurt", "nodes": ["node-lab-1"]},
                               {"country": "NL", "city": "Amsterdam", "nodes": ["node-lab-2"]}]}
EOF
lab_bg "$ISP" "$TMP/testcp.log" python3 "$ROOT/tools/testcp/serve.py" --dir "$TMP/cp" --port-file "$TMP/cp/ports.json" \
  --state "$TMP/cp" --sync-doors 3 --sync-template "$TMP/template.json" --sync-accept --sync-catalogue "$TMP/catalogue.json" \
  --sync-door-set 10.90.1.11,10.90.1.12,10.90.1.13
lab_wait_file "$TMP/cp/bundle.json" 300 || fail "the control plane did not start"
# testcp listens on the isp's loopback; nginx in the isp carries each door's port from one
# of the isp's client-facing addresses to it, and the bundle names those addresses.
python3 - "$TMP" <<'PY' || fail "door bundle"
import json, sys
tmp = sys.argv[1]
b = json.load(open(f"{tmp}/cp/bundle.json"))
servers = []
for i, d in enumerate(b["doors"]):
    addr = "10.90.1.%d" % (11 + i)
    servers.append("server { listen %s:%d; proxy_pass 127.0.0.1:%d; }" % (addr, d["port"], d["port"]))
    d["addr"] = addr
json.dump(b, open(f"{tmp}/bundle.json", "w"), indent=2)
open(f"{tmp}/doors-stream.conf", "w").write("\n".join(servers))
PY
mkdir -p "$TMP/ngx-doors"
cat >"$TMP/doors-nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
$NGX_COMMON pid $TMP/ngx-doors/nginx.pid; error_log $TMP/ngx-doors/error.log;
stream { include $TMP/doors-stream.conf; }
EOF
lab_bg "$ISP" "$TMP/doors-nginx.log" nginx -p "$TMP/ngx-doors" -c "$TMP/doors-nginx.conf"
lab_wait_file "$TMP/ngx-doors/nginx.pid" 200 || fail "the doors' nginx did not start"

# --- the client ----------------------------------------------------------------------------
cat >"$TMP/up-hook" <<'EOF'
#!/bin/sh
# The tunnel's address and routes, as the route layer will set them.
ip addr add 10.66.0.7/32 dev "$1" && ip link set "$1" up && ip route add default dev "$1"
EOF
chmod +x "$TMP/up-hook"
mkdir -p "$TMP/state"
coproc DRV { ip netns exec "$CL" env LAB_UP_HOOK="$TMP/up-hook" LAB_PROBE=10.90.3.2:80 \
  "$DRIVE" "$TMP/state" "$TMP/bundle.json" 2>"$TMP/labdrive.log"; }
LAB_DRV=$DRV_PID
ask() {  # command; the answer in REPLY
  echo "$*" >&"${DRV[1]}"
  REPLY=
  read -r -t 60 REPLY <&"${DRV[0]}" || fail "the lab client gave no answer to: $*"
}

echo "lab: routes and the tunnel's address are set by this script (ip route), not by a route layer"
ask sync
case "$REPLY" in "sync ok "*) ;; *) fail "first sync: $REPLY" ;; esac
echo "lab: enrol and first sync: ${REPLY#sync ok }"
CLIENT_PUB=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tunnelKeyPublic"])' "$TMP/state/identity.json")
node_peer "$CLIENT_PUB" || fail "the node's device refused the client's peer"
if want awg-obfuscated && [ ! -s "$TMP/why-awg-obfuscated" ]; then
  uapi "/var/run/amneziawg/$AWGIF.sock" "$(printf 'set=1\npublic_key=%s\nreplace_allowed_ips=true\nallowed_ip=10.66.0.7/32\n\n' \
    "$(hx "$CLIENT_PUB")")" || fail "the reference daemon refused the client's peer"
fi
ask sync
echo "lab: a later sync: ${REPLY#sync ok }"

# The bytes the node's device moved for the client: wg show, or the device's own answer (wg
# looks only in /var/run/wireguard, and knows none of AmneziaWG's keys).
node_bytes() {
  if [ "$1" = "$WGIF" ] && [ "$NODE_KIND" = wg ]; then
    ip netns exec "$NODE" wg show "$1" transfer | awk '{s+=$2+$3} END {printf "%.0f\n", s}'
  else
    local sock=/var/run/amneziawg/$1.sock
    [ "$1" = "$WGIF" ] && sock=$NODESOCK
    python3 - "$sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"get=1\n\n")
out = b""
while not out.endswith(b"\n\n"):
    b = s.recv(65536)
    if not b:
        break
    out += b
print(sum(int(l.split(b"=")[1]) for l in out.split(b"\n") if l.startswith((b"rx_bytes=", b"tx_bytes="))))
PY
  fi
}
CARRIED=0
TOTAL=0
rung() {  # name
  local name=$1 outer=
  TOTAL=$((TOTAL + 1))
  case "$name" in
    web)
      python3 - "$TMP" <<'PY'
import base64, json, sys
tmp = sys.argv[1]
spki = open(f"{tmp}/web/spki").read().strip()
json.dump({"kind": "web", "profileId": "web-lab", "endpoint": "10.90.2.2:8445",
           "params": {"serverName": "relay.test", "prefix": "/x7", "psk": base64.b64encode(b"\x5a" * 32).decode(),
                      "spkiSha256": spki}}, open(f"{tmp}/web-outer.json", "w"))
PY
      outer=$TMP/web-outer.json ;;
  esac
  local why=$TMP/why-$name
  if [ -s "$why" ]; then echo "rung $name: failed: $(cat "$why")"; return 1; fi
  local id=$name dev=$WGIF
  [ "$name" = web ] && id=awg-direct
  [ "$name" = awg-obfuscated ] && dev=$AWGIF
  # The node returns the client's packets through the device of this rung.
  ip -n "$NODE" route replace 10.66.0.7/32 dev "$dev"
  local before
  before=$(node_bytes "$dev")
  ask up "$id" "$TUN" $outer
  case "$REPLY" in
    "up ok "*) ;;
    *) echo "rung $name: failed: ${REPLY#up failed: }"; return 1 ;;
  esac
  local connected first steps
  read -r _ _ _ connected _ first steps <<<"$REPLY"
  steps=${steps#steps }
  # The name, the file and the flow, through the tunnel: the client's only resolver is beyond it.
  if [ "$(ip netns exec "$CL" getent ahostsv4 lab.test | awk 'NR == 1 {print $1}')" != 10.90.3.2 ]; then
    ask down; echo "rung $name: failed: lab.test did not resolve through the tunnel"; return 1
  fi
  local got
  got=$(ip netns exec "$CL" curl -sf --max-time 60 http://lab.test/file | sha256sum | cut -d' ' -f1)
  if [ "$got" != "$FILE_SHA" ]; then ask down; echo "rung $name: failed: the file's SHA-256 does not match"; return 1; fi
  ip netns exec "$CL" iperf3 -c 10.90.3.2 -p 5201 -t "$SECONDS_EACH" -f k >"$TMP/iperf-$name.txt" 2>&1
  local bps
  bps=$(awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Kbits/sec") printf "%.0f", $i * 1000 }' \
    "$TMP/iperf-$name.txt")
  if [ -z "$bps" ]; then ask down; echo "rung $name: failed: no TCP flow"; return 1; fi
  ask status
  local rx tx
  read -r _ _ rx _ tx _ <<<"$REPLY"
  local after
  after=$(node_bytes "$dev")
  ask down
  [ "$REPLY" = "down ok" ] || { echo "rung $name: failed: $REPLY"; return 1; }
  if ip -n "$CL" link show "$TUN" >/dev/null 2>&1; then echo "rung $name: failed: the TUN is still there"; return 1; fi
  if [ "${rx:-0}" -lt 1000000 ] || [ "${tx:-0}" -lt 100000 ] || [ $((after - before)) -lt 1000000 ]; then
    echo "rung $name: failed: counters did not grow (status rx $rx tx $tx, node +$((after - before)))"
    return 1
  fi
  local ratio
  ratio=$(awk -v b="$bps" -v d="${BARE_BPS:-0}" 'BEGIN { if (d > 0) printf "%.2f", b / d; else print "n/a" }')
  echo "rung $name: steps (ms) $steps"
  echo "rung $name: connected in $connected ms, first byte $first ms, sha256 ok, $((bps / 1000000)) Mbit/s ($ratio of the bare path)"
  CARRIED=$((CARRIED + 1))
}
# The baseline: the same flow (one iperf3 TCP flow client -> inet's server, SECONDS_EACH s, the
# receiver's figure) over the bare path, no tunnel: client -> isp -> inet. Every rung's figure
# is that flow through the rung, so each ratio says what the rung costs against no tunnel.
BARE_BPS=
ip -n "$CL" route add 10.90.3.2/32 via 10.90.1.1
ip netns exec "$CL" iperf3 -c 10.90.3.2 -p 5201 -t "$SECONDS_EACH" -f k >"$TMP/iperf-bare.txt" 2>&1
ip -n "$CL" route del 10.90.3.2/32 via 10.90.1.1
BARE_BPS=$(awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Kbits/sec") printf "%.0f", $i * 1000 }' "$TMP/iperf-bare.txt")
[ -n "$BARE_BPS" ] || fail "the bare path's flow did not run: $(tail -n 1 "$TMP/iperf-bare.txt")"
echo "lab: the bare path (no tunnel: client -> isp -> inet): $((BARE_BPS / 1000000)) Mbit/s, one iperf3 TCP flow of $SECONDS_EACH s, the receiver's figure; each rung below runs the same flow through the rung"
# awg-direct first, as before: the rung every document requires.
case " $RUNGS " in *" awg-direct "*) ;; *) RUNGS="awg-direct $RUNGS" ;; esac
for r in $RUNGS; do rung "$r"; done
echo "lab: $CARRIED of $TOTAL rungs carried traffic"
[ "$CARRIED" = "$TOTAL" ] || exit 1
if [ $SERVICE = 1 ]; then
  . "$HERE/service.sh" || fail "tools/lab/service.sh did not load"
  # A failed check of the service's part is its own FAIL line; the bad inputs still run.
  lab_service || SVC_PART_FAILED=1
fi
svc_verdict() {
  [ "${SVC_PART_FAILED:-0}" = 0 ] && return 0
  echo "lab: the service's part failed (its FAIL lines above)"
  exit 1
}
[ $BAD = 1 ] || { svc_verdict; exit 0; }

# --- bad input -------------------------------------------------------------------------------
BAD_OK=1
bad() { echo "bad input: $*"; }
bad_fail() { echo "bad input: FAIL: $*"; BAD_OK=0; }

# A node that is down: the rung fails with the carrier's reason and the next rung still runs.
if want ntls; then
  # lab_bg's process is ip netns exec, which became the relay server itself.
  kill "$NTLS_PID" 2>/dev/null
  for _ in $(seq 50); do ip netns exec "$NODE" ss -ltn | grep -q '10.90.2.2:8443' || break; sleep 0.1; done
  ask up ntls "$TUN"
  case "$REPLY" in
    "up failed: "*) bad "node down: rung ntls failed: ${REPLY#up failed: }" ;;
    *) bad_fail "node down: the ntls rung answered $REPLY"; ask down ;;
  esac
  ip -n "$CL" link show "$TUN" >/dev/null 2>&1 && bad_fail "node down: the TUN was left behind"
  if rung awg-direct >"$TMP/after-down.txt"; then bad "node down: the next rung carried traffic"; else
    bad_fail "node down: the next rung: $(tail -1 "$TMP/after-down.txt")"; fi
fi

# A one-shot client on a fresh state directory: OUT gets its answers.
oneshot() {  # state bundle out commands...
  local state=$1 bundle=$2 out=$3
  shift 3
  mkdir -p "$state"
  printf '%s\n' "$@" | ip netns exec "$CL" env LAB_UP_HOOK="$TMP/up-hook" LAB_PROBE=10.90.3.2:80 \
    timeout 60 "$DRIVE" "$state" "$bundle" >"$out" 2>"$out.log"
}
# A configuration signed by a key the client does not trust: refused before any tunnel.
python3 - "$TMP" <<'PY'
import base64, json, os, sys
tmp = sys.argv[1]
b = json.load(open(f"{tmp}/bundle.json"))
for k in b["trust"]["keys"]:
    k["publicKey"] = base64.b64encode(os.urandom(32)).decode()
json.dump(b, open(f"{tmp}/bundle-stranger.json", "w"))
PY
oneshot "$TMP/state-stranger" "$TMP/bundle-stranger.json" "$TMP/stranger.out" sync "up awg-direct $TUN" quit
rc=$?
s=$(sed -n 1p "$TMP/stranger.out"); u=$(sed -n 2p "$TMP/stranger.out")
case "$s" in "sync failed: "*) bad "unknown signer: ${s#sync failed: }" ;; *) bad_fail "unknown signer: sync answered $s" ;; esac
case "$u" in "up failed: ladder: "*) bad "unknown signer: no tunnel: ${u#up failed: }" ;; *) bad_fail "unknown signer: up answered $u" ;; esac
[ $rc = 0 ] || bad_fail "unknown signer: the client exited $rc"

# A door answering garbage: the sync fails with the transport's reason and the client exits cleanly.
ip -n "$ISP" addr add 10.90.1.14/24 dev ecl
lab_bg "$ISP" "$TMP/garbage.log" python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.90.1.14", 4443)); s.listen(16)
while True:
    c, _ = s.accept()
    try:
        c.recv(4096); c.sendall(b"\x17\x03\x03garbage, not a door\r\n" * 64)
    except OSError:
        pass
    c.close()'
python3 - "$TMP" <<'PY'
import json, sys
tmp = sys.argv[1]
b = json.load(open(f"{tmp}/bundle.json"))
d = dict(b["doors"][0], id="garbage-0", addr="10.90.1.14", port=4443)
b["doors"] = [d]
json.dump(b, open(f"{tmp}/bundle-garbage.json", "w"))
PY
for _ in $(seq 250); do ip netns exec "$ISP" ss -ltn | grep -q '10.90.1.14:4443 ' && break; sleep 0.02; done
oneshot "$TMP/state-garbage" "$TMP/bundle-garbage.json" "$TMP/garbage.out" sync quit
rc=$?
s=$(sed -n 1p "$TMP/garbage.out")
case "$s" in "sync failed: "*) bad "garbage door: ${s#sync failed: }" ;; *) bad_fail "garbage door: sync answered $s" ;; esac
[ $rc = 0 ] || bad_fail "garbage door: the client exited $rc"
[ $BAD_OK = 1 ] && echo "lab: bad input refused cleanly" || { echo "lab: bad input was not handled"; exit 1; }
svc_verdict
exit 0
