#!/usr/bin/env bash
# The portable tunnel (tunrun: StartNamed and ApplyJSON of mobile) on a Linux TUN interface
# against Debian's wireguard-go, each in a network namespace of its own joined by a veth
# pair: a handshake, ping, TCP and UDP both ways, and the tunnel's own status. Prints
# "SKIP: reason" and exits 77 when the machine cannot host the test.
#   netns_tunnel.sh TUNRUN [apply|uapi]
# apply (the default) configures the tunnel with ApplyJSON; uapi sends the same settings as
# the engine's own configuration text, in the order wg(8) sends them and without
# replace_peers (tunrun's TUNRUN_UAPI).
set -u
TUNRUN=${1:?tunrun path}
MODE=${2:-apply}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "iproute2 (ip) missing"
command -v wg >/dev/null || skip "wireguard-tools (wg) missing"
command -v wireguard-go >/dev/null || skip "wireguard-go missing"
command -v iperf3 >/dev/null || skip "iperf3 missing"

id=$$
N1=mobt1-$id
N2=mobt2-$id
I1=mob$((id % 10000))a
I2=mob$((id % 10000))b
PIDS=()
TMP=$(mktemp -d)
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for _ in $(seq 30); do
    alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$N1" 2>/dev/null
  ip netns del "$N2" 2>/dev/null
  rm -f "/var/run/wireguard/$I2.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log "$TMP"/status.json; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done; exit 1; }

ip netns add "$N1" || skip "cannot create network namespaces"
ip netns exec "$N1" true 2>/dev/null || skip "ip netns exec does not work here (is / a mount point?)"
ip netns add "$N2" || skip "cannot create network namespaces"
V1=mov$((id % 100000))a; V2=mov$((id % 100000))b
ip link add "$V1" netns "$N1" type veth peer name "$V2" netns "$N2" || skip "cannot create veth"
ip -n "$N1" link set lo up; ip -n "$N2" link set lo up
ip -n "$N1" addr add 10.87.0.1/24 dev "$V1"; ip -n "$N1" link set "$V1" up
ip -n "$N2" addr add 10.87.0.2/24 dev "$V2"; ip -n "$N2" link set "$V2" up

K1=$(wg genkey); P1=$(echo "$K1" | wg pubkey)
K2=$(wg genkey); P2=$(echo "$K2" | wg pubkey)
echo "$K2" > "$TMP/k2"
cat > "$TMP/config.json" <<JSON
{"privateKey":"$K1","listenPort":51820,"peers":[{"publicKey":"$P2","allowedIPs":["10.88.0.2/32"],"endpoint":"10.87.0.2:51821","keepalive":1}]}
JSON
hx() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }
printf 'set=1\nprivate_key=%s\nlisten_port=51820\npublic_key=%s\nendpoint=10.87.0.2:51821\npersistent_keepalive_interval=1\nreplace_allowed_ips=true\nallowed_ip=10.88.0.2/32\n\n' \
  "$(hx "$K1")" "$(hx "$P2")" >"$TMP/engine.txt"
UAPI=
[ "$MODE" = uapi ] && UAPI=$TMP/engine.txt

ip netns exec "$N2" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$I2" >"$TMP/wggo.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -S "/var/run/wireguard/$I2.sock" ] && break; sleep 0.05; done
[ -S "/var/run/wireguard/$I2.sock" ] || fail "no configuration socket for $I2"
ip netns exec "$N2" wg set "$I2" private-key "$TMP/k2" listen-port 51821 peer "$P1" allowed-ips 10.88.0.1/32 || fail "wg set"
ip -n "$N2" addr add 10.88.0.2/24 dev "$I2"; ip -n "$N2" link set "$I2" up

# The TUN is made (persistent), addressed and up before the tunnel opens it.
ip -n "$N1" tuntap add mode tun name "$I1" || fail "tuntap add $I1"
ip -n "$N1" addr add 10.88.0.1/24 dev "$I1"; ip -n "$N1" link set "$I1" up
ip netns exec "$N1" env TUNRUN_UAPI="$UAPI" "$TUNRUN" "$I1" 1420 "$TMP/config.json" "$TMP/status.json" >"$TMP/tunrun.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -f "$TMP/status.json" ] && break; sleep 0.05; done
[ -f "$TMP/status.json" ] || fail "the tunnel wrote no status"

first=0
for _ in $(seq 15); do
  ip netns exec "$N1" ping -c 1 -W 1 10.88.0.2 >>"$TMP/ping0.log" 2>&1 && { first=1; break; }
done
[ $first = 1 ] || fail "first ping tunnel -> peer"
ip netns exec "$N2" ping -c 3 -i 0.2 -W 2 10.88.0.1 >"$TMP/ping1.log" 2>&1 || fail "ping peer -> tunnel"
echo "ok: ping both ways"

ip netns exec "$N2" iperf3 -s -D -1 -p 5201 --logfile "$TMP/iperf-s1.log"; sleep 0.3
ip netns exec "$N1" iperf3 -c 10.88.0.2 -p 5201 -t 1 -J >"$TMP/tcp.json" 2>&1 || fail "TCP tunnel -> peer"
ip netns exec "$N2" iperf3 -s -D -1 -p 5202 --logfile "$TMP/iperf-s2.log"; sleep 0.3
ip netns exec "$N1" iperf3 -c 10.88.0.2 -p 5202 -u -b 10M -t 1 -R -J >"$TMP/udp.json" 2>&1 || fail "UDP peer -> tunnel"
python3 - "$TMP" <<'PY' || fail "iperf3 results"
import json, sys
d = sys.argv[1]
bps = json.load(open(f"{d}/tcp.json"))["end"]["sum_received"]["bits_per_second"]
assert bps > 1e6, bps
print(f"ok: TCP {bps/1e6:.0f} Mbit/s")
u = json.load(open(f"{d}/udp.json"))["end"]["sum"]
assert u["packets"] > 100 and u["lost_percent"] < 50, u
print(f"ok: UDP {u['packets']} packets, {u['lost_percent']:.1f}% lost")
PY

sleep 0.5
python3 - "$TMP/status.json" "$P2" <<'PY' || fail "tunnel status"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["running"] is True and s["incarnation"] == 1, s
assert s["lastHandshakeUnixMs"] > 0 and s["rxBytes"] > 100000 and s["txBytes"] > 100000, s
p = s["peers"][0]
assert p["publicKey"] == sys.argv[2] and p["endpoint"] == "10.87.0.2:51821", p
print("ok: status", s["rxBytes"], "bytes in,", s["txBytes"], "out")
PY
grep -q "$K1" "$TMP/tunrun.log" "$TMP/status.json" && fail "the private key reached the tunnel's output"
echo "PASS"
