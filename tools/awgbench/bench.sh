#!/usr/bin/env bash
# Throughput comparison (not a test), in network namespaces, rounds interleaved in one run:
# ours<->ours, ours<->wireguard-go and wireguard-go<->wireguard-go, each with one TCP flow,
# four TCP flows and 1400-byte UDP packets, and when asked one TCP flow the other way
# (tcp1down: the second side sends, wireguard-go in the mixed pair); Mbit/s (and packets/s
# for UDP), CPU seconds of both device processes per Gbit/s, their RSS idle and under load,
# and the load average. Each figure is the median of the rounds, with their range.
#   bench.sh AWGRUN[:AWGRUN...] [seconds] [rounds] [cores]
# Several builds separated by colons (say main's and a branch's) run in turn within each
# round, each against the same wireguard-go pair. BENCH_LOADS picks among the loads (default
# "tcp1 tcp4 udp"), BENCH_PAIRS among the pairs (default "bench-ours bench bench-ref").
# WIREGUARD_GO names the peer binary (default: the one tools/awgbench/fetch-wireguard-go.sh
# fetches, else the one on PATH). Build awgrun without sanitizers for a meaningful figure:
#   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
#   ninja -C out/rel awgrun
set -euo pipefail
IFS=: read -r -a builds <<<"${1:?awgrun path}"
export BENCH_SECONDS=${2:-10}
ROUNDS=${3:-3}
CORES=${4:-2-5}
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../awgcheck/netns_interop.sh
if [ -z "${WIREGUARD_GO:-}" ] && [ -x "$here/.wireguard-go/usr/bin/wireguard-go" ]; then
  export WIREGUARD_GO=$here/.wireguard-go/usr/bin/wireguard-go
fi
echo "peer: ${WIREGUARD_GO:-wireguard-go} ($("${WIREGUARD_GO:-wireguard-go}" --version 2>&1 | head -1)); cores $CORES"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for r in $(seq "$ROUNDS"); do
  for load in ${BENCH_LOADS:-tcp1 tcp4 udp}; do
    for pair in ${BENCH_PAIRS:-bench-ours bench bench-ref}; do
      env=()
      case $load in
        tcp4) env+=(BENCH_STREAMS=4) ;;
        udp) env+=(BENCH_UDP=1) ;;
        tcp1down) env+=(BENCH_REVERSE=1) ;;
      esac
      # The wireguard-go pair runs no build of ours: once per round.
      runs=("${builds[@]}")
      [ "$pair" = bench-ref ] && runs=("${builds[0]}")
      for b in "${runs[@]}"; do
        avg=$(cut -d' ' -f1 /proc/loadavg)
        out=$(env "${env[@]}" taskset -c "$CORES" bash "$script" "$b" "$pair" 2>&1 | grep '^bench_' | tr '\n' ' ' || true)
        label=$pair
        [ "$pair" = bench-ref ] || [ "${#builds[@]}" = 1 ] || label=$pair@$b
        echo "round $r $load $label load=$avg $out" | tee -a "$results"
      done
    done
  done
done
python3 - "$results" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    kv = dict(zip(f[5::2], f[6::2]))
    if "bench_bps" not in kv:
        continue  # a failed run
    kv["load"] = f[4].split("=")[1]
    rows[(f[2], f[3])].append(kv)
names = {"bench-ours": "ours<->ours", "bench": "ours<->wireguard-go", "bench-ref": "wireguard-go<->wireguard-go"}
def med(vals):
    vals = [float(v) for v in vals if v is not None]
    if not vals:
        return float("nan")
    return statistics.median(vals) if vals else float("nan")
for load in ("tcp1", "tcp4", "udp", "tcp1down"):
    if not any(k[0] == load for k in rows):
        continue  # not run
    ref = med(r.get("bench_bps") for r in rows.get((load, "bench-ref"), []))
    for key in sorted((k for k in rows if k[0] == load), key=lambda k: (list(names).index(k[1].split("@")[0]), k[1])):
        rs = rows[key]
        pair, _, build = key[1].partition("@")
        name = names[pair] + (f" {build}" if build else "")
        bps = med(r.get("bench_bps") for r in rs)
        each = sorted(float(r["bench_bps"]) / 1e6 for r in rs)
        line = (f"median {load:8} {name:28} {bps/1e6:7.0f} Mbit/s ({each[0]:.0f}-{each[-1]:.0f} over {len(each)})  "
                f"x{bps/ref:.2f} of wg-go pair  "
                f"cpu/Gbit {med(r.get('bench_cpu_per_gbit') for r in rs):.2f} s  "
                f"rss idle {med(r.get('bench_rss_idle_kb') for r in rs)/1024:.1f} MB load "
                f"{med(r.get('bench_rss_load_kb') for r in rs)/1024:.1f} MB  loadavg {med(r['load'] for r in rs):.1f}")
        if load == "udp":
            line += f"  {med(r.get('bench_pps') for r in rs):.0f} pps"
        print(line)
PY
