#!/usr/bin/env bash
# Our engine (engrun) in one network namespace behind one carrier (carrun), the carrier's
# server (relayserve, with nginx in front where the mode says so) and wireguard-go in
# another, joined by a veth pair. Addresses exist only inside those namespaces. Prints
# "SKIP: reason" and exits 77 when the machine cannot host the scenario.
#   netns_carriers.sh BUILD_DIR CARRIER [action]
# CARRIER: direct (no carrier: the engine's UDP straight to the peer), ntls, ntls12 (the
#   relay server on TLS 1.2 only, payload floor "1.2"), relay-nginx (nginx's stream module
#   terminating TLS in front of the plain relay backend), web, web-nginx (nginx proxying
#   HTTP/1.1 to the plain web node, proxy_buffering and proxy_request_buffering off),
#   xhttp-stream-one (the "xhttp" carrier: Go's HTTP/2 server behind our REALITY wrapper,
#   joined to the VLESS test side), xhttp-packet-up (the REALITY wrapper in front of nginx
#   speaking HTTP/2, nginx proxying HTTP/1.1 to our split-HTTP server side),
#   xhttp-packet-up-h1 (the same with the wrapper offering and nginx speaking HTTP/1.1), vision (the
#   "vision" carrier: the REALITY test peer of ../shared/peers/reality on the veth address in
#   front of the VLESS test side),
#   v2ray-vless (no carrier of ours: Debian's v2ray as its own client, a dokodemo-door UDP
#   inbound and a VLESS-over-TLS outbound, to a v2ray VLESS-over-TLS server beside the peer).
# action: basic (ping, TCP and UDP both ways), bench (one iperf3 TCP flow and a ping RTT;
#   prints "bench_bps N", "rtt_ms N" (idle), "rtt_load_ms AVG MAX" (while the flow runs),
#   "cpu_s_per_gbit ENGINE CARRIER" (CPU seconds of each client-side process per Gbit carried),
#   "rss_kib MID PEAK" (the carrier's resident set half-way and at its peak) and
#   "udp_drops OURS PEERS", datagrams dropped by full UDP receive buffers in either namespace,
#   and "tcp_retransmits N", the segments the flow's sender sent again).
#   BENCH_REVERSE=1 runs the flow from the peer to us.
# WIREGUARD_GO names the peer's binary (default: the one on PATH). BENCH_SERVER_CPUS pins the
# carrier's server side (the stand-ins for the node: relayserve, nginx, xrayserve and what it
# starts, v2ray's server) to cores of its own, apart from ours and the peer's.
set -u
BUILD=${1:?build directory}
CARRIER=${2:?carrier}
ACTION=${3:-basic}
ENGRUN=$BUILD/tools/enginebench/engrun
CARRUN=$BUILD/tools/carrierbench/carrun
SERVE=$BUILD/tools/carrierbench/relayserve
XSERVE=$BUILD/tools/carrierbench/xrayserve

skip() { echo "SKIP: $*"; exit 77; }
SRVPIN=()
[ -n "${BENCH_SERVER_CPUS:-}" ] && SRVPIN=(taskset -c "$BENCH_SERVER_CPUS")
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
WGGO=${WIREGUARD_GO:-wireguard-go}
for t in ip wg "$WGGO" iperf3 ping python3; do command -v $t >/dev/null || skip "$t missing"; done
for f in "$ENGRUN" "$CARRUN" "$SERVE"; do [ -x "$f" ] || skip "$f was not built"; done
case "$CARRIER" in
  relay-nginx|web-nginx)
    command -v nginx >/dev/null || skip "nginx missing"
    [ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || [ "$CARRIER" = web-nginx ] || skip "libnginx-mod-stream missing" ;;
  vision)
    [ -x "$XSERVE" ] || skip "$XSERVE was not built" ;;
  v2ray-vless)
    command -v v2ray >/dev/null || skip "v2ray missing" ;;
  xhttp-*)
    [ -x "$XSERVE" ] || skip "$XSERVE was not built"
    [ "$CARRIER" = xhttp-stream-one ] || command -v nginx >/dev/null || skip "nginx missing" ;;
esac

id=$$
N1=carr1-$id
N2=carr2-$id
I1=car$((id % 10000))a
I2=car$((id % 10000))b
PIDS=()
TMP=$(mktemp -d)
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -f "$TMP/nginx.pid" ] && kill "$(cat "$TMP/nginx.pid")" 2>/dev/null
  ip netns del "$N1" 2>/dev/null
  ip netns del "$N2" 2>/dev/null
  rm -f "/var/run/wireguard/$I1.sock" "/var/run/wireguard/$I2.sock"
  [ -n "${CARRIERS_KEEP:-}" ] && echo "kept $TMP" || rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log; do echo "--- $f"; tail -20 "$f"; done; exit 1; }

ip netns add "$N1" || skip "cannot create network namespaces"
ip netns exec "$N1" true 2>/dev/null || skip "ip netns exec does not work here (is / a mount point?)"
ip netns add "$N2" || skip "cannot create network namespaces"
V1=cav$((id % 100000))a; V2=cav$((id % 100000))b
ip link add "$V1" netns "$N1" type veth peer name "$V2" netns "$N2" || skip "cannot create veth"
ip -n "$N1" link set lo up; ip -n "$N2" link set lo up
ip -n "$N1" addr add 10.77.0.1/24 dev "$V1"; ip -n "$N1" link set "$V1" up
ip -n "$N2" addr add 10.77.0.2/24 dev "$V2"; ip -n "$N2" link set "$V2" up

ip netns exec "$N1" env ENGRUN_NO_TRACE=1 "$ENGRUN" "$I1" 1420 >"$TMP/engrun.log" 2>&1 &
PIDS+=($!)
ENGPID=$!
CARPID=
ip netns exec "$N2" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
  "$WGGO" -f "$I2" >"$TMP/wggo.log" 2>&1 &
PIDS+=($!)
for s in "$I1" "$I2"; do
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$s.sock" ] && break; sleep 0.05; done
  [ -S "/var/run/wireguard/$s.sock" ] || fail "no configuration socket for $s"
done

# The carrier's server in the peer's namespace, relaying to wireguard-go's port there.
serve() {  # mode host port
  ip netns exec "$N2" "${SRVPIN[@]}" "$SERVE" "$1" "$2" "$3" 127.0.0.1:51821 "$TMP" >"$TMP/serve.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$TMP/spki" ] && break; sleep 0.05; done
  [ -s "$TMP/spki" ] || fail "relayserve did not start"
}
nginx_start() {  # conf body
  mkdir -p "$TMP/ngx"
  printf '%s\n' "$1" >"$TMP/nginx.conf"
  ip netns exec "$N2" "${SRVPIN[@]}" nginx -p "$TMP/ngx" -c "$TMP/nginx.conf" >"$TMP/nginx-start.log" 2>&1 || fail "nginx did not start"
}
TLSCONF="ssl_certificate $TMP/cert.pem; ssl_certificate_key $TMP/key.pem; ssl_protocols TLSv1.3;"
COMMON="pid $TMP/nginx.pid; error_log $TMP/nginx-error.log; events {}"
case "$CARRIER" in
  direct) ENDPOINT=10.77.0.2:51821 ;;
  ntls) serve tls 10.77.0.2 8443 ;;
  ntls12) serve tls12 10.77.0.2 8443 ;;
  web) serve web 10.77.0.2 8443 ;;
  relay-nginx)
    serve plain 127.0.0.1 9000
    nginx_start "load_module /usr/lib/nginx/modules/ngx_stream_module.so; $COMMON
stream { server { listen 10.77.0.2:8443 ssl; $TLSCONF proxy_buffer_size 256k; proxy_pass 127.0.0.1:9000; } }" ;;
  web-nginx)
    serve webplain 127.0.0.1 9000
    nginx_start "$COMMON
http { access_log off; client_max_body_size 0; client_body_temp_path $TMP/ngx/cb; proxy_temp_path $TMP/ngx/px;
  fastcgi_temp_path $TMP/ngx/fc; uwsgi_temp_path $TMP/ngx/uw; scgi_temp_path $TMP/ngx/sc;
  server { listen 10.77.0.2:8443 ssl; $TLSCONF
    location / { proxy_pass http://127.0.0.1:9000; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_buffering off; proxy_request_buffering off; proxy_read_timeout 1h; proxy_send_timeout 1h; } } }" ;;
  xhttp-stream-one|xhttp-packet-up|xhttp-packet-up-h1)
    ip netns exec "$N2" "${SRVPIN[@]}" "$XSERVE" "${CARRIER#xhttp-}" 10.77.0.2 "$TMP" >"$TMP/xrayserve.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 600); do [ -s "$TMP/xport" ] && break; sleep 0.05; done
    [ -s "$TMP/xport" ] || fail "xrayserve did not start"
    cp "$TMP/xpub" "$TMP/pin" ;;
  vision)
    ip netns exec "$N2" "${SRVPIN[@]}" "$XSERVE" vision 10.77.0.2 "$TMP" >"$TMP/xrayserve.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 600); do [ -s "$TMP/xport" ] && break; sleep 0.05; done
    [ -s "$TMP/xport" ] || fail "xrayserve did not start"
    cp "$TMP/xpub" "$TMP/pin" ;;
  v2ray-vless)
    uuid=5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$TMP/v2.key" -out "$TMP/v2.crt" \
      -days 2 -subj /CN=relay.test -addext subjectAltName=DNS:relay.test >/dev/null 2>&1 || fail "v2ray certificate"
    cat >"$TMP/v2s.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"10.77.0.2","port":8443,"protocol":"vless",
   "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"certificates":[{"certificateFile":"$TMP/v2.crt","keyFile":"$TMP/v2.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
    cat >"$TMP/v2c.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":51830,"protocol":"dokodemo-door",
   "settings":{"address":"127.0.0.1","port":51821,"network":"udp"}}],
 "outbounds":[{"protocol":"vless",
   "settings":{"vnext":[{"address":"10.77.0.2","port":8443,"users":[{"id":"$uuid","encryption":"none"}]}]},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"serverName":"relay.test","allowInsecure":true}}}]}
JSON
    ip netns exec "$N2" "${SRVPIN[@]}" v2ray -config "$TMP/v2s.json" >"$TMP/v2s.log" 2>&1 &
    PIDS+=($!)
    ip netns exec "$N1" v2ray -config "$TMP/v2c.json" >"$TMP/v2c.log" 2>&1 &
    PIDS+=($!)
    CARPID=$!
    for _ in $(seq 100); do
      ip netns exec "$N2" ss -ltn 2>/dev/null | grep -q 10.77.0.2:8443 && ip netns exec "$N1" ss -lun 2>/dev/null | grep -q 127.0.0.1:51830 && break
      sleep 0.05
    done
    ENDPOINT=127.0.0.1:51830 ;;
  *) fail "unknown carrier $CARRIER" ;;
esac
if [ "$CARRIER" != direct ] && [ "$CARRIER" != v2ray-vless ]; then
  mode=ntls; floor=
  port=8443
  case "$CARRIER" in
    web|web-nginx) mode=web ;;
    ntls12) floor=1.2 ;;
    xhttp-*|vision) mode=$CARRIER; port=$(cat "$TMP/xport") ;;
  esac
  # The xhttp server side sends each association's datagrams to wireguard-go beside it.
  ip netns exec "$N1" env ${floor:+CARRUN_MIN_TLS=$floor} CARRUN_TARGET=127.0.0.1:51821 \
    "$CARRUN" "$mode" "10.77.0.2:$port" 51820 "$TMP/pin" "$TMP/local" \
    >"$TMP/carrun.log" 2>&1 &
  PIDS+=($!)
  CARPID=$!
  for _ in $(seq 200); do [ -s "$TMP/local" ] && break; sleep 0.05; done
  [ -s "$TMP/local" ] || fail "carrun did not start"
  ENDPOINT=$(cat "$TMP/local")
fi

K1=$(wg genkey); P1=$(echo "$K1" | wg pubkey)
K2=$(wg genkey); P2=$(echo "$K2" | wg pubkey)
echo "$K1" > "$TMP/k1"; echo "$K2" > "$TMP/k2"
ip netns exec "$N1" wg set "$I1" private-key "$TMP/k1" listen-port 51820 \
  peer "$P2" allowed-ips 10.78.0.2/32 endpoint "$ENDPOINT" || fail "wg set on $I1"
ip netns exec "$N2" wg set "$I2" private-key "$TMP/k2" listen-port 51821 \
  peer "$P1" allowed-ips 10.78.0.1/32 || fail "wg set on $I2"
ip -n "$N1" addr add 10.78.0.1/24 dev "$I1"; ip -n "$N1" link set "$I1" up
ip -n "$N2" addr add 10.78.0.2/24 dev "$I2"; ip -n "$N2" link set "$I2" up

ip netns exec "$N1" ping -c 1 -W 15 10.78.0.2 >"$TMP/ping0.log" 2>&1 || fail "first ping ours -> peer ($CARRIER)"
ip netns exec "$N1" ping -c 3 -i 0.2 -W 2 10.78.0.2 >"$TMP/ping1.log" 2>&1 || fail "ping ours -> peer"
ip netns exec "$N2" ping -c 3 -i 0.2 -W 2 10.78.0.1 >"$TMP/ping2.log" 2>&1 || fail "ping peer -> ours"
echo "ok: $CARRIER: ping both ways"

iperf() {  # port json args...
  local port=$1 out=$2; shift 2
  ip netns exec "$N2" iperf3 -s -D -1 -p "$port" --logfile "$TMP/iperf-s$port.log"; sleep 0.3
  ip netns exec "$N1" iperf3 -c 10.78.0.2 -p "$port" "$@" -J >"$out" 2>&1
}
if [ "$ACTION" = basic ]; then
  iperf 5201 "$TMP/tcp-up.json" -t 2 || fail "TCP ours -> peer"
  iperf 5202 "$TMP/tcp-down.json" -t 2 -R || fail "TCP peer -> ours"
  iperf 5203 "$TMP/udp.json" -u -b 5M -l 1200 -t 2 || fail "UDP ours -> peer"
  iperf 5204 "$TMP/udp-down.json" -u -b 5M -l 1200 -t 2 -R || fail "UDP peer -> ours"
  python3 - "$TMP" <<'PY' || fail "iperf3 results"
import json, sys
d = sys.argv[1]
for name in ("tcp-up", "tcp-down"):
    bps = json.load(open(f"{d}/{name}.json"))["end"]["sum_received"]["bits_per_second"]
    assert bps > 1e6, (name, bps)
    print(f"ok: {name} {bps/1e6:.0f} Mbit/s")
for name in ("udp", "udp-down"):
    u = json.load(open(f"{d}/{name}.json"))["end"]["sum"]
    assert u["packets"] > 100 and u["lost_percent"] < 50, (name, u)
    print(f"ok: {name} {u['packets']} packets, {u['lost_percent']:.1f}% lost")
PY
fi
if [ "$ACTION" = bench ]; then
  ip netns exec "$N1" ping -c 20 -i 0.05 -W 2 10.78.0.2 >"$TMP/rtt.log" 2>&1 || fail "rtt ping"
  awk -F'/' '/^rtt/ {print "rtt_ms", $5}' "$TMP/rtt.log"
  # CPU of the engine and of the carrier's client over the flow, the carrier's resident set
  # half-way through and at its peak, and the round trip while the flow runs.
  ticks() { [ -n "$1" ] && awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
  e0=$(ticks "$ENGPID"); c0=$(ticks "$CARPID")
  secs=${BENCH_SECONDS:-10}
  ( sleep 1; ip netns exec "$N1" ping -c $(( (secs - 2) * 10 )) -i 0.1 -W 2 10.78.0.2 >"$TMP/rtt-load.log" 2>&1 ) &
  lp=$!
  ( sleep $(( secs / 2 )); [ -n "$CARPID" ] && awk '/^VmRSS/ {print $2}' "/proc/$CARPID/status" >"$TMP/rss-mid" ) &
  rp=$!
  iperf 5301 "$TMP/bench.json" -t "$secs" ${BENCH_REVERSE:+-R} || fail "bench"
  e1=$(ticks "$ENGPID"); c1=$(ticks "$CARPID")
  wait "$lp" "$rp"
  hz=$(getconf CLK_TCK)
  bits=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['end']['sum_received']['bytes'] * 8)" "$TMP/bench.json")
  python3 -c "import json,sys; print('bench_bps', json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'])" "$TMP/bench.json"
  # The flow's sender repeats what the path lost: most of it dropped by a full UDP buffer.
  python3 -c "import json,sys; print('tcp_retransmits', json.load(open(sys.argv[1]))['end']['sum_sent'].get('retransmits', -1))" "$TMP/bench.json"
  python3 -c "import sys; b=float(sys.argv[1])/1e9; h=float(sys.argv[6]); print('cpu_s_per_gbit', f'{(int(sys.argv[3])-int(sys.argv[2]))/h/b:.3f}', f'{(int(sys.argv[5])-int(sys.argv[4]))/h/b:.3f}')" \
    "$bits" "$e0" "$e1" "$c0" "$c1" "$hz"
  awk -F'/' '/^rtt/ {print "rtt_load_ms", $5, $6}' "$TMP/rtt-load.log"
  if [ -n "$CARPID" ]; then
    echo "rss_kib $(cat "$TMP/rss-mid" 2>/dev/null || echo 0) $(awk '/^VmHWM/ {print $2}' "/proc/$CARPID/status")"
  else
    echo "rss_kib 0 0"
  fi
  # Datagrams dropped by full UDP receive buffers in our namespace and in the peer's.
  drops() { ip netns exec "$1" awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }
  echo "udp_drops $(drops "$N1") $(drops "$N2")"
  # Per socket in our namespace: the engine's (port 51820) and the carrier's local one.
  ip netns exec "$N1" python3 -c '
for l in list(open("/proc/net/udp"))[1:]:
    f = l.split()
    if int(f[-1]) > 0: print("udp_socket_drops port", int(f[1].split(":")[1], 16), f[-1])' 
fi
echo "PASS: $CARRIER $ACTION"
