#!/usr/bin/env bash
# Runs our device (awgrun) against Debian's wireguard-go in two network namespaces joined by
# a veth pair. Addresses exist only inside those namespaces. Prints "SKIP: reason" and
# exits 77 when the machine cannot host the test.
#   netns_interop.sh AWGRUN [mode]
# mode: basic (handshake, ping, TCP and UDP both ways, wg show), rekey (shortened timers),
#       cookie (our side answers every handshake with a cookie first), obfs (two of ours with
#       obfuscation), bench / bench-ref / bench-ours (ours and wireguard-go, two of
#       wireguard-go, two of ours: one iperf3 run, not a pass/fail test; BENCH_SECONDS,
#       BENCH_STREAMS, BENCH_UDP=1 for 1400-byte UDP packets, BENCH_REVERSE=1 for the
#       second namespace's side sending)
# WIREGUARD_GO names the wireguard-go binary (default: the one on PATH).
set -u
AWGRUN=${1:?awgrun path}
MODE=${2:-basic}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "iproute2 (ip) missing"
command -v wg >/dev/null || skip "wireguard-tools (wg) missing"
WGGO=${WIREGUARD_GO:-wireguard-go}
command -v "$WGGO" >/dev/null || skip "wireguard-go missing ($WGGO)"

id=$$
N1=awgt1-$id
N2=awgt2-$id
I1=awg$((id % 10000))a
I2=awg$((id % 10000))b
PIDS=()
TMP=$(mktemp -d)
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$N1" 2>/dev/null
  ip netns del "$N2" 2>/dev/null
  rm -f "/var/run/wireguard/$I1.sock" "/var/run/wireguard/$I2.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log; do echo "--- $f"; tail -20 "$f"; done; exit 1; }

ip netns add "$N1" || skip "cannot create network namespaces"
# ip netns exec remounts / and /sys; a chroot or a container without mount rights cannot.
ip netns exec "$N1" true 2>/dev/null || skip "ip netns exec does not work here (is / a mount point?)"
ip netns add "$N2" || skip "cannot create network namespaces"
V1=awv$((id % 100000))a; V2=awv$((id % 100000))b
ip link add "$V1" netns "$N1" type veth peer name "$V2" netns "$N2" || skip "cannot create veth"
ip -n "$N1" link set lo up; ip -n "$N2" link set lo up
ip -n "$N1" addr add 10.77.0.1/24 dev "$V1"; ip -n "$N1" link set "$V1" up
ip -n "$N2" addr add 10.77.0.2/24 dev "$V2"; ip -n "$N2" link set "$V2" up

start_ours() {  # ns ifname log [env...]
  local ns=$1 ifn=$2 log=$3; shift 3
  ip netns exec "$ns" env "$@" "$AWGRUN" "$ifn" 1420 >"$log" 2>&1 &
  PIDS+=($!)
}
start_wggo() {
  local ns=$1 ifn=$2
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$WGGO" -f "$ifn" >"$TMP/wggo-$ifn.log" 2>&1 &
  PIDS+=($!)
}
wait_sock() {
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$1.sock" ] && return 0; sleep 0.05; done
  fail "no configuration socket for $1"
}

K1=$(wg genkey); P1=$(echo "$K1" | wg pubkey)
K2=$(wg genkey); P2=$(echo "$K2" | wg pubkey)
echo "$K1" > "$TMP/k1"; echo "$K2" > "$TMP/k2"

case "$MODE" in
  obfs|bench-ours) start_ours "$N1" "$I1" "$TMP/ours1.log"; start_ours "$N2" "$I2" "$TMP/ours2.log" ;;
  cookie) start_ours "$N1" "$I1" "$TMP/ours1.log" AWGRUN_LOAD_THRESHOLD=0 AWGRUN_VERBOSE=1; start_wggo "$N2" "$I2" ;;
  bench-ref) start_wggo "$N1" "$I1"; start_wggo "$N2" "$I2" ;;
  *) start_ours "$N1" "$I1" "$TMP/ours1.log"; start_wggo "$N2" "$I2" ;;
esac
wait_sock "$I1"; wait_sock "$I2"

ip netns exec "$N1" wg set "$I1" private-key "$TMP/k1" listen-port 51820 \
  peer "$P2" allowed-ips 10.78.0.2/32 endpoint 10.77.0.2:51821 || fail "wg set on $I1"
ip netns exec "$N2" wg set "$I2" private-key "$TMP/k2" listen-port 51821 \
  peer "$P1" allowed-ips 10.78.0.1/32 || fail "wg set on $I2"

uapi() {  # ifname, request body lines
  local ifn=$1; shift
  python3 - "$ifn" "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect("/var/run/wireguard/%s.sock" % sys.argv[1])
s.sendall(("set=1\n" + "".join(l + "\n" for l in sys.argv[2:]) + "\n").encode())
data = b""
while not data.endswith(b"\n\n"):
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
print(data.decode().strip())
sys.exit(0 if b"errno=0" in data else 1)
PY
}

if [ "$MODE" = obfs ]; then
  OB=(jc=4 jmin=30 jmax=90 s1=21 s2=37 s3=11 s4=19 h1=123456-223456 h2=323456-423456 h3=523456-623456 h4=723456-823456 "i1=<b 0x0102abcd><r 12><t>")
  uapi "$I1" "${OB[@]}" >/dev/null || fail "obfuscation set on $I1"
  uapi "$I2" "${OB[@]}" >/dev/null || fail "obfuscation set on $I2"
fi
if [ "$MODE" = rekey ]; then
  uapi "$I1" rekey_after_time=3 reject_after_time=14 keepalive_timeout=1 >/dev/null || fail "timer set"
fi

ip -n "$N1" addr add 10.78.0.1/24 dev "$I1"; ip -n "$N1" link set "$I1" up
ip -n "$N2" addr add 10.78.0.2/24 dev "$I2"; ip -n "$N2" link set "$I2" up

# The first packet waits for the handshake (with cookies, for the retry that carries mac2).
ip netns exec "$N1" ping -c 1 -W 15 10.78.0.2 >"$TMP/ping0.log" 2>&1 || fail "first ping ours -> peer"
ip netns exec "$N1" ping -c 3 -i 0.2 -W 2 10.78.0.2 >"$TMP/ping1.log" 2>&1 || fail "ping ours -> peer"
ip netns exec "$N2" ping -c 3 -i 0.2 -W 2 10.78.0.1 >"$TMP/ping2.log" 2>&1 || fail "ping peer -> ours"
echo "ok: ping both ways"

show=$(ip netns exec "$N1" wg show "$I1" dump) || fail "wg show on our socket"
echo "$show" | grep -q "$P2" || fail "wg show lacks the peer: $show"
hs=$(echo "$show" | awk -v p="$P2" '$1==p {print $5}')
[ "${hs:-0}" -gt 0 ] || fail "wg show reports no handshake: $show"
echo "ok: wg show reads our socket (latest handshake $hs)"

if [ "$MODE" = basic ] || [ "$MODE" = obfs ] || [ "$MODE" = cookie ]; then
  if command -v iperf3 >/dev/null; then
    ip netns exec "$N2" iperf3 -s -D -1 -p 5201 --logfile "$TMP/iperf-s1.log" ; sleep 0.3
    ip netns exec "$N1" iperf3 -c 10.78.0.2 -p 5201 -t 2 -J >"$TMP/tcp-up.json" 2>&1 || fail "TCP ours -> peer"
    ip netns exec "$N2" iperf3 -s -D -1 -p 5202 --logfile "$TMP/iperf-s2.log" ; sleep 0.3
    ip netns exec "$N1" iperf3 -c 10.78.0.2 -p 5202 -t 2 -R -J >"$TMP/tcp-down.json" 2>&1 || fail "TCP peer -> ours"
    ip netns exec "$N2" iperf3 -s -D -1 -p 5203 --logfile "$TMP/iperf-s3.log" ; sleep 0.3
    ip netns exec "$N1" iperf3 -c 10.78.0.2 -p 5203 -u -b 20M -t 2 -J >"$TMP/udp.json" 2>&1 || fail "UDP ours -> peer"
    ip netns exec "$N2" iperf3 -s -D -1 -p 5204 --logfile "$TMP/iperf-s4.log" ; sleep 0.3
    ip netns exec "$N1" iperf3 -c 10.78.0.2 -p 5204 -u -b 20M -t 2 -R -J >"$TMP/udp-down.json" 2>&1 || fail "UDP peer -> ours"
    python3 - "$TMP" <<'PY' || fail "iperf3 results"
import json, sys
d = sys.argv[1]
for name in ("tcp-up", "tcp-down"):
    r = json.load(open(f"{d}/{name}.json"))
    bps = r["end"]["sum_received"]["bits_per_second"]
    assert bps > 1e6, (name, bps)
    print(f"ok: {name} {bps/1e6:.0f} Mbit/s")
for name in ("udp", "udp-down"):
    u = json.load(open(f"{d}/{name}.json"))["end"]["sum"]
    assert u["packets"] > 100 and u["lost_percent"] < 50, (name, u)
    print(f"ok: {name} {u['packets']} packets, {u['lost_percent']:.1f}% lost")
PY
  else
    echo "note: iperf3 missing, stream checks skipped"
  fi
fi

if [ "$MODE" = rekey ]; then
  h1=$(ip netns exec "$N1" wg show "$I1" latest-handshakes | awk '{print $2}')
  ip netns exec "$N1" ping -c 40 -i 0.25 -W 2 10.78.0.2 >"$TMP/ping-rekey.log" 2>&1 || fail "ping across rekeys"
  h2=$(ip netns exec "$N1" wg show "$I1" latest-handshakes | awk '{print $2}')
  [ "$h2" -gt "$h1" ] || fail "no new handshake under shortened timers ($h1 -> $h2)"
  loss=$(grep -o '[0-9.]*% packet loss' "$TMP/ping-rekey.log")
  echo "ok: rekeyed ($h1 -> $h2), $loss"
fi

if [ "$MODE" = cookie ]; then
  grep -q "Sending cookie reply" "$TMP/ours1.log" || fail "our side never asked for a cookie"
  echo "ok: handshake completed through a cookie reply"
fi

if [ "$MODE" = bench ] || [ "$MODE" = bench-ref ] || [ "$MODE" = bench-ours ]; then
  cpu() { local t=0; for p in "${PIDS[@]}"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
  rss() { local t=0; for p in "${PIDS[@]}"; do t=$((t + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
  echo "bench_rss_idle_kb $(rss)"
  args=(-t "${BENCH_SECONDS:-10}" -P "${BENCH_STREAMS:-1}")
  [ -n "${BENCH_UDP:-}" ] && args+=(-u -b 0 -l 1372)
  [ -n "${BENCH_REVERSE:-}" ] && args+=(-R)
  ip netns exec "$N2" iperf3 -s -D -1 -p 5301 --logfile "$TMP/iperf-b.log"; sleep 0.3
  c0=$(cpu)
  ( sleep $(( ${BENCH_SECONDS:-10} / 2 )); echo "bench_rss_load_kb $(rss)" > "$TMP/rss-load" ) &
  sampler=$!
  ip netns exec "$N1" iperf3 -c 10.78.0.2 -p 5301 "${args[@]}" -J >"$TMP/bench.json" 2>"$TMP/bench.err" || fail "bench: $(cat "$TMP/bench.err"; head -c 600 "$TMP/bench.json")"
  c1=$(cpu)
  wait "$sampler"
  cat "$TMP/rss-load"
  python3 - "$TMP/bench.json" "$((c1 - c0))" "$(getconf CLK_TCK)" "${BENCH_UDP:-}" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]
cpu = int(sys.argv[2]) / int(sys.argv[3])
udp = bool(sys.argv[4])
rx = r.get("sum_received") or r["sum"]
bps = rx["bits_per_second"]
secs = rx["seconds"]
if udp:  # what the receiver got, in 1372-byte payloads (1400-byte packets)
    if "sum_received" not in r:
        bps *= 1 - rx.get("lost_percent", 0) / 100
    print("bench_pps", bps / 8 / 1372)
print("bench_bps", bps)
print("bench_cpu_per_gbit", cpu / secs / (bps / 1e9))
PY
fi
echo "PASS: $MODE"
