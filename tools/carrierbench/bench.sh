#!/usr/bin/env bash
# Throughput of one bulk TCP flow (iperf3) through each carrier against the engine's direct
# UDP to the same wireguard-go peer, in the same kind of namespaces, alternating in one run.
# Not a test. Prints per carrier the ratio to direct (of the medians, and the spread of each
# round's ratio to that round's direct) beside direct's own figure, the idle and loaded ping
# RTTs, CPU seconds per Gbit of the engine and of the carrier's client, the carrier's resident
# set, and the machine's load.
#   bench.sh BUILD_DIR[,BUILD_DIR...] [seconds] [rounds] [carriers...]
# Several build directories (e.g. main's and a branch's) alternate within every round, each
# against its own direct figure. Every scenario runs pinned to BENCH_CPUS (default 2-7: cores
# 0 and 1 are kept for others); BENCH_REVERSE=1 runs the flows from the peer to us.
# BENCH_SERVER_CPUS gives the carrier's server side (the node's stand-ins) cores of its own:
# all share BENCH_CPUS otherwise, where every cycle a stand-in spends is one that ours, the
# peer and iperf3 lack (the six cores are the limit: one spinning core takes a sixth off
# direct), so a ratio then weighs the stand-ins' cost beside ours.
# WIREGUARD_GO names the peer (default: Debian 13's, which tools/awgbench/fetch-wireguard-go.sh
# fetches, where it was fetched, else the one on PATH). Debian 12's (0.0.20220316) keeps the
# system's 208 KiB receive buffer: it drops bursts, and the flow's repeats of those drops, not
# the carrier, then set the upload's pace.
# Build without sanitizers, e.g.
#   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
#   ninja -C out/rel tools/enginebench/engrun tools/carrierbench/carrun tools/carrierbench/relayserve \
#     tools/carrierbench/xrayserve
# The "xhttp" carrier in both measured modes:  bench.sh out/rel 10 3 xhttp-stream-one xhttp-packet-up
set -uo pipefail
IFS=, read -r -a BUILDS <<<"${1:?build directory}"
export BENCH_SECONDS=${2:-10}
ROUNDS=${3:-3}
shift 3 2>/dev/null || shift $#
CARRIERS=("$@")
[ ${#CARRIERS[@]} -gt 0 ] || CARRIERS=(ntls relay-nginx web web-nginx)
here=$(cd "$(dirname "$0")" && pwd)
script=$here/netns_carriers.sh
if [ -z "${WIREGUARD_GO:-}" ] && [ -x "$here/../awgbench/.wireguard-go/usr/bin/wireguard-go" ]; then
  export WIREGUARD_GO=$here/../awgbench/.wireguard-go/usr/bin/wireguard-go
fi
echo "peer: ${WIREGUARD_GO:-wireguard-go} ($("${WIREGUARD_GO:-wireguard-go}" --version 2>&1 | head -1))"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cpus: $(nproc), pinned to ${BENCH_CPUS:-2-7}${BENCH_SERVER_CPUS:+, server side to $BENCH_SERVER_CPUS}${BENCH_REVERSE:+, reverse}"
results=$(mktemp)
for r in $(seq "$ROUNDS"); do
  for c in direct "${CARRIERS[@]}"; do
    for b in "${BUILDS[@]}"; do
      out=$(taskset -c "${BENCH_CPUS:-2-7}" bash "$script" "$b" "$c" bench 2>&1)
      get() { echo "$out" | awk -v k="$1" '$1 == k {$1 = ""; sub(/^ /, ""); print}'; }
      bps=$(get bench_bps)
      tag=$(basename "$b")
      if [ -z "$bps" ]; then echo "round $r: $tag $c failed: $(echo "$out" | tail -5)"; continue; fi
      line="$tag $c $r $bps $(get rtt_ms) $(get rtt_load_ms | cut -d' ' -f1) $(get cpu_s_per_gbit) $(get rss_kib) $(cut -d' ' -f1 /proc/loadavg)"
      echo "$line" >>"$results"
      echo "round $r: $tag $c $(python3 -c "print(f'{$bps/1e6:.0f}')") Mbit/s, rtt idle $(get rtt_ms) loaded $(get rtt_load_ms) ms," \
        "cpu s/Gbit engine/carrier $(get cpu_s_per_gbit), rss KiB $(get rss_kib), UDP drops ours/peer's $(get udp_drops), TCP retransmits $(get tcp_retransmits), load $(cut -d' ' -f1 /proc/loadavg)"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "${BENCH_REVERSE:+download (peer to us)}" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    rows[(f[0], f[1])].append((int(f[2]), [float(x) for x in f[3:]]))
way = sys.argv[2] or "upload (us to the peer)"
med = lambda xs: statistics.median(xs) if xs else float("nan")
mbit = lambda xs: f"{med(xs) / 1e6:.0f} Mbit/s ({min(xs) / 1e6:.0f}-{max(xs) / 1e6:.0f})"
for (tag, c), rounds in sorted(rows.items()):
    rs = [r for _, r in rounds]
    col = lambda i: [r[i] for r in rs if len(r) > i]
    d = dict(rows.get((tag, "direct"), []))
    ratio = ""
    if d and c != "direct":
        # Each round's carrier over that round's direct: the spread of the ratio itself; and
        # direct's own figure beside it, since a ratio over a slow direct path flatters.
        dc = [r[0] for r in d.values()]
        per = [r[0] / d[k][0] for k, r in rounds if k in d]
        spread = f" (rounds {min(per):.2f}-{max(per):.2f})" if per else ""
        ratio = f", ratio {med(col(0)) / med(dc):.3f}{spread} of direct {mbit(dc)}"
    extra = ""
    if len(rs[0]) >= 7:
        extra = f", cpu s/Gbit {med(col(3)):.2f}/{med(col(4)):.2f}"
    if len(rs[0]) >= 8:
        extra += f", rss {med(col(5)) / 1024:.1f}/{med(col(6)) / 1024:.1f} MiB"
    print(f"median, {way}: {tag} {c} {mbit(col(0))}{ratio}, rtt {med(col(1)):.2f} ms idle, "
          f"{med(col(2)):.2f} loaded{extra}, load {min(col(-1)):.1f}-{max(col(-1)):.1f} ({len(rs)} rounds)")
PY
rm -f "$results"
