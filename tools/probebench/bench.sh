#!/usr/bin/env bash
# Heavy awg route checks against Debian's wireguard-go in a namespace of our own, one and
# then four at once (each with its own key), with dnsmasq on the proof resolver's address;
# then one full ntls check through the carriers' relay server (relayserve) to the same node.
# Usage: bash tools/probebench/bench.sh BUILD_DIR   (as root; prints the figures)
set -euo pipefail
BIN=${1:?build dir}/tools/probebench/probebench
SERVE=$1/tools/carrierbench/relayserve
NS=numir-pb-$$
IF=wgpb$$
umask 077
TMP=$(mktemp -d)
cleanup() {
  [ -n "${WGPID:-}" ] && kill "$WGPID" 2>/dev/null || true
  [ -n "${DNSPID:-}" ] && kill "$DNSPID" 2>/dev/null || true
  [ -n "${RELAYPID:-}" ] && kill "$RELAYPID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -f "/var/run/wireguard/$IF.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" addr add 198.18.0.1/32 dev lo
ip netns exec "$NS" wireguard-go -f "$IF" >/dev/null 2>&1 &
WGPID=$!
for _ in $(seq 100); do ip netns exec "$NS" wg show "$IF" >/dev/null 2>&1 && break; sleep 0.05; done
wg genkey >"$TMP/node.key"
NODE_PUB=$(wg pubkey <"$TMP/node.key")
PEERS=()
for i in 1 2 3 4; do
  wg genkey >"$TMP/c$i.key"
  PEERS+=(peer "$(wg pubkey <"$TMP/c$i.key")" allowed-ips "10.9.0.$((10 + i))/32")
  printf '{"addresses":["10.9.0.%d/32"],"tunnel":{"privateKey":"%s","peers":[{"publicKey":"%s","allowedIPs":["0.0.0.0/0"],"endpoint":"127.0.0.1:51820"}]}}' \
    $((10 + i)) "$(cat "$TMP/c$i.key")" "$NODE_PUB" >"$TMP/p$i.json"
done
ip netns exec "$NS" wg set "$IF" listen-port 51820 private-key "$TMP/node.key" "${PEERS[@]}"
ip -n "$NS" addr add 10.9.0.1/24 dev "$IF"
ip -n "$NS" link set "$IF" up
TXT=$(for c in a b c d e; do printf ',"%s"' "$(head -c 190 /dev/zero | tr '\0' "$c")"; done)
ip netns exec "$NS" /usr/sbin/dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --user=root --pid-file= \
  --bind-interfaces --listen-address=198.18.0.1 --host-record=proof.numir.test,192.0.2.80 \
  "--txt-record=large.numir.test$TXT" &
DNSPID=$!
sleep 1
"$BIN" judge
ip netns exec "$NS" "$BIN" check "$TMP/p1.json" 198.18.0.1:53 proof.numir.test large.numir.test
# Four at once in one process, one peer (and key) each.
ip netns exec "$NS" "$BIN" check "$TMP/p1.json,$TMP/p2.json,$TMP/p3.json,$TMP/p4.json" 198.18.0.1:53 \
  proof.numir.test large.numir.test
# One full ntls check: the door probe, then the tunnel through the relay carrier.
if [ -x "$SERVE" ]; then
  mkdir "$TMP/relay"
  ip netns exec "$NS" "$SERVE" tls 127.0.0.1 8443 127.0.0.1:51820 "$TMP/relay" >/dev/null 2>&1 &
  RELAYPID=$!
  for _ in $(seq 100); do [ -s "$TMP/relay/pin" ] && break; sleep 0.05; done
  sleep 0.3
  PSK=$(printf '5a%.0s' $(seq 32))
  printf '{"addresses":["10.9.0.11/32"],"carrier":"ntls","outer":{"kind":"ntls","ntls":{"version":2,"endpoints":[{"addr":"127.0.0.1","port":8443,"serverName":"relay.test","certSha256":"%s"}],"psk":"%s"}},"tunnel":{"privateKey":"%s","peers":[{"publicKey":"%s","allowedIPs":["0.0.0.0/0"],"endpoint":"outer.carrier.invalid:0"}]}}' \
    "$(cat "$TMP/relay/pin")" "$PSK" "$(cat "$TMP/c1.key")" "$NODE_PUB" >"$TMP/n1.json"
  ip netns exec "$NS" "$BIN" check "$TMP/n1.json" 198.18.0.1:53 proof.numir.test large.numir.test
fi
