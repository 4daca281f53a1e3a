#!/usr/bin/env bash
# Throughput of one bulk TCP flow (iperf3) through each carrier against the engine's direct
# UDP to the same wireguard-go peer, in the same kind of namespaces, alternating in one run.
# Not a test. Prints a ratio per carrier, the ping RTTs and the machine's load.
#   bench.sh BUILD_DIR [seconds] [rounds] [carriers...]
# Every scenario runs pinned to BENCH_CPUS (default 2-7: cores 0 and 1 are kept for others).
# Build without sanitizers, e.g.
#   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
#   ninja -C out/rel tools/enginebench/engrun tools/carrierbench/carrun tools/carrierbench/relayserve \
#     tools/carrierbench/xrayserve
# The "xhttp" carrier in both measured modes:  bench.sh out/rel 10 3 xhttp-stream-one xhttp-packet-up
set -uo pipefail
BUILD=${1:?build directory}
export BENCH_SECONDS=${2:-10}
ROUNDS=${3:-3}
shift 3 2>/dev/null || shift $#
CARRIERS=("$@")
[ ${#CARRIERS[@]} -gt 0 ] || CARRIERS=(ntls relay-nginx web web-nginx)
here=$(cd "$(dirname "$0")" && pwd)
script=$here/netns_carriers.sh
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cpus: $(nproc), pinned to ${BENCH_CPUS:-2-7}"
declare -A bps rtt
for r in $(seq "$ROUNDS"); do
  for c in direct "${CARRIERS[@]}"; do
    out=$(taskset -c "${BENCH_CPUS:-2-7}" bash "$script" "$BUILD" "$c" bench 2>&1)
    b=$(echo "$out" | awk '/^bench_bps/ {print $2}')
    t=$(echo "$out" | awk '/^rtt_ms/ {print $2}')
    u=$(echo "$out" | awk '/^udp_drops/ {print $2 "/" $3}')
    if [ -z "$b" ]; then echo "round $r: $c failed: $(echo "$out" | tail -5)"; continue; fi
    bps[$c]="${bps[$c]:-} $b"; rtt[$c]="${rtt[$c]:-} $t"
    echo "round $r: $c $(python3 -c "print(f'{$b/1e6:.0f}')") Mbit/s, rtt ${t} ms, UDP drops ours/peer's ${u:-?}"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
args=()
for c in direct "${CARRIERS[@]}"; do args+=("$c=${bps[$c]:-}" "$c@${rtt[$c]:-}"); done
python3 - "${args[@]}" <<'PY'
import statistics, sys
b, t = {}, {}
for a in sys.argv[1:]:
    if "=" in a:
        k, v = a.split("=", 1); b[k] = [float(x) for x in v.split()]
    else:
        k, v = a.split("@", 1); t[k] = [float(x) for x in v.split()]
d = statistics.median(b["direct"]) if b.get("direct") else None
for k in b:
    if not b[k]:
        print(f"{k}: no result"); continue
    m = statistics.median(b[k])
    ratio = f", ratio {m/d:.3f}" if d and k != "direct" else ""
    print(f"median: {k} {m/1e6:.0f} Mbit/s, rtt {statistics.median(t[k]):.2f} ms{ratio}")
PY
