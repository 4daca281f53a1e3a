#!/usr/bin/env bash
# Runs our device (awgrun) against the protocol's reference daemon (amneziawg-go, built by
# reference_peer.sh) in two network namespaces joined by a veth pair, with one set of
# obfuscation settings and one side initiating. Prints "SKIP: reason" and exits 77 when the
# machine cannot host the test.
#   netns_reference.sh AWGRUN REFERENCE INITIATOR [--both LINE] [--ours LINE] [--ref LINE] [--cookies]
# INITIATOR is "ours" or "ref": only that side knows the other's endpoint, so only it can
# start the handshake. LINE is a device line of the configuration protocol ("jc=3"), given
# to both sides, to ours only or to the reference only (after the shared ones). --cookies:
# our side answers every handshake message with a cookie reply first.
# Proves: the handshake went the stated way, pings both ways (small and 1200-byte), and
# both sides report the handshake.
set -u
AWGRUN=${1:?awgrun path}
REF=${2:?reference daemon path}
INITIATOR=${3:?ours or ref}
shift 3
BOTH=()
OURS=()
REFL=()
COOKIES=0
while [ $# -gt 0 ]; do
  case "$1" in
    --both) BOTH+=("$2"); shift 2 ;;
    --ours) OURS+=("$2"); shift 2 ;;
    --ref) REFL+=("$2"); shift 2 ;;
    --cookies) COOKIES=1; shift ;;
    *) echo "FAIL: unknown argument $1"; exit 2 ;;
  esac
done
case "$INITIATOR" in ours|ref) ;; *) echo "FAIL: initiator must be ours or ref"; exit 2 ;; esac

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip openssl python3 ping od; do command -v "$t" >/dev/null || skip "$t missing"; done
[ -x "$REF" ] || skip "no reference daemon at $REF"

id=$$
N1=awr1-$id
N2=awr2-$id
I1=awr$((id % 100000))a
I2=awr$((id % 100000))b
OURSOCK=/var/run/wireguard/$I1.sock
REFSOCK=/var/run/amneziawg/$I2.sock
PIDS=()
TMP=$(mktemp -d)
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for _ in $(seq 40); do
    alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.05
  done
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$N1" 2>/dev/null
  ip netns del "$N2" 2>/dev/null
  rm -f "$OURSOCK" "$REFSOCK"
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log; do echo "--- $f"; tail -25 "$f"; done; exit 1; }

ip netns add "$N1" || skip "cannot create network namespaces"
# ip netns exec remounts / and /sys; a chroot or a container without mount rights cannot.
ip netns exec "$N1" true 2>/dev/null || skip "ip netns exec does not work here (is / a mount point?)"
ip netns add "$N2" || skip "cannot create network namespaces"
V1=awq$((id % 100000))a
V2=awq$((id % 100000))b
ip link add "$V1" netns "$N1" type veth peer name "$V2" netns "$N2" || skip "cannot create veth"
ip -n "$N1" link set lo up; ip -n "$N2" link set lo up
ip -n "$N1" addr add 10.77.0.1/24 dev "$V1"; ip -n "$N1" link set "$V1" up
ip -n "$N2" addr add 10.77.0.2/24 dev "$V2"; ip -n "$N2" link set "$V2" up

ours_env=()
[ "$COOKIES" = 1 ] && ours_env=(AWGRUN_LOAD_THRESHOLD=0 AWGRUN_VERBOSE=1)
ip netns exec "$N1" env "${ours_env[@]}" "$AWGRUN" "$I1" 1420 >"$TMP/ours.log" 2>&1 &
PIDS+=($!)
ip netns exec "$N2" env LOG_LEVEL=verbose WG_PROCESS_FOREGROUND=1 "$REF" -f "$I2" >"$TMP/ref.log" 2>&1 &
PIDS+=($!)
for s in "$OURSOCK" "$REFSOCK"; do
  for _ in $(seq 200); do [ -S "$s" ] && break; sleep 0.05; done
  [ -S "$s" ] || fail "no configuration socket $s"
done

keypair() {  # prints "private public", both hex
  local pem=$TMP/key.pem
  openssl genpkey -algorithm X25519 -out "$pem" 2>/dev/null || return 1
  echo "$(openssl pkey -in "$pem" -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')" \
       "$(openssl pkey -in "$pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')"
}
read -r K1 P1 < <(keypair) || fail "key generation"
read -r K2 P2 < <(keypair) || fail "key generation"

# uapi NAME...: sends each request file TMP/NAME.req (its first line the socket's path, then
# the request) over a connection of its own, writes the answer to TMP/NAME.out without its
# errno line; fails unless every answer is errno=0. One interpreter start for them all.
uapi() {
  python3 - "$TMP" "$@" <<'PY'
import socket, sys
tmp, names, bad = sys.argv[1], sys.argv[2:], []
for name in names:
    path, request = open(f"{tmp}/{name}.req").read().split("\n", 1)
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(request.encode())
    data = b""
    while not data.endswith(b"\n\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    text = data.decode()
    with open(f"{tmp}/{name}.out", "w") as f:
        f.write("".join(l + "\n" for l in text.splitlines() if l and not l.startswith("errno=")))
    if "errno=0\n" not in text:
        bad.append(f"{name}: {text.strip()}")
print("; ".join(bad))
sys.exit(1 if bad else 0)
PY
}
request() {  # request NAME SOCKET OP [LINES...]
  local name=$1 sock=$2 op=$3
  shift 3
  { echo "$sock"; echo "$op=1"; for l in "$@"; do echo "$l"; done; echo; } >"$TMP/$name.req"
}

ours_cfg=(private_key="$K1" listen_port=51820 "${BOTH[@]}" "${OURS[@]}" public_key="$P2" allowed_ip=10.78.0.2/32)
ref_cfg=(private_key="$K2" listen_port=51821 "${BOTH[@]}" "${REFL[@]}" public_key="$P1" allowed_ip=10.78.0.1/32)
[ "$INITIATOR" = ours ] && ours_cfg+=(endpoint=10.77.0.2:51821)
[ "$INITIATOR" = ref ] && ref_cfg+=(endpoint=10.77.0.1:51820)
request ours-set "$OURSOCK" set "${ours_cfg[@]}"
request ref-set "$REFSOCK" set "${ref_cfg[@]}"
why=$(uapi ours-set ref-set) || fail "a side refused its settings (${BOTH[*]} | ours: ${OURS[*]} | reference: ${REFL[*]}): $why"

ip -n "$N1" addr add 10.78.0.1/24 dev "$I1"; ip -n "$N1" link set "$I1" up
ip -n "$N2" addr add 10.78.0.2/24 dev "$I2"; ip -n "$N2" link set "$I2" up
# The reference's TUN reader reads its transport padding before it blocks in its first read,
# so the first packet it reads after a change of s4 would go out with the old padding. A
# packet for an address no peer holds is read and dropped there, and the reader reloads it.
ip netns exec "$N2" bash -c 'echo prime >/dev/udp/10.78.0.250/9' 2>/dev/null

if [ "$INITIATOR" = ours ]; then from=$N1; to=10.78.0.2; else from=$N2; to=10.78.0.1; fi
# The first packet waits for the handshake (with cookies, for the retry that carries mac2).
ip netns exec "$from" ping -c 1 -W 15 "$to" >"$TMP/ping0.log" 2>&1 || fail "first ping from the initiator ($INITIATOR)"
ip netns exec "$N1" ping -c 3 -i 0.1 -W 2 10.78.0.2 >"$TMP/ping1.log" 2>&1 || fail "ping ours -> reference"
ip netns exec "$N2" ping -c 3 -i 0.1 -W 2 10.78.0.1 >"$TMP/ping2.log" 2>&1 || fail "ping reference -> ours"
ip netns exec "$N1" ping -c 2 -i 0.1 -W 2 -s 1200 10.78.0.2 >"$TMP/ping3.log" 2>&1 || fail "1200-byte ping ours -> reference"
ip netns exec "$N2" ping -c 2 -i 0.1 -W 2 -s 1200 10.78.0.1 >"$TMP/ping4.log" 2>&1 || fail "1200-byte ping reference -> ours"
echo "ok: pings both ways, ${INITIATOR} initiating"

# Who started the handshake, from the reference's own log.
if [ "$INITIATOR" = ours ]; then
  grep -q "Received handshake initiation" "$TMP/ref.log" || fail "the reference logged no initiation from us"
  grep -q "Sending handshake initiation" "$TMP/ref.log" && fail "the reference initiated, though it had no endpoint"
else
  grep -q "Sending handshake initiation" "$TMP/ref.log" || fail "the reference logged no initiation of its own"
  grep -q "Received handshake initiation" "$TMP/ref.log" && fail "our device initiated, though it had no endpoint"
fi
if [ "$COOKIES" = 1 ]; then
  grep -q "Sending cookie reply" "$TMP/ours.log" || fail "our side never sent a cookie reply"
  echo "ok: the handshake completed through our cookie reply"
fi

request ours-get "$OURSOCK" get
request ref-get "$REFSOCK" get
why=$(uapi ours-get ref-get) || fail "get: $why"
for side in ours ref; do
  hs=$(sed -n 's/^last_handshake_time_sec=//p' "$TMP/$side-get.out" | head -1)
  [ "${hs:-0}" -gt 0 ] || fail "$side reports no handshake: $(grep -v private_key "$TMP/$side-get.out")"
done
echo "ok: both sides report the handshake"
echo "PASS: $INITIATOR initiating"
