#!/usr/bin/env bash
# In-memory throughput (not a test): two devices over loopback UDP with memory TUNs, on 1, 2
# and 4 cores, against one core of `openssl speed -evp chacha20-poly1305 -bytes 1420`, in
# interleaved rounds; the load average beside each figure (the machine may be shared).
#   membench.sh MEMBENCH[:MEMBENCH...] [seconds] [rounds] [first core] [core counts]
# Several builds (say main's and a branch's) separated by colons run in turn within each
# round. cores= is what the process used meanwhile and gbps_per_core the rate per core used:
# on a loaded machine the pinned cores are not all ours, and that figure moves less.
set -euo pipefail
BINS=${1:?membench path}
SECS=${2:-5}
ROUNDS=${3:-3}
FIRST=${4:-2}
COUNTS=${5:-1 2 4}
load() { cut -d' ' -f1 /proc/loadavg; }
cores() { local n=$1; echo "$FIRST-$((FIRST + n - 1))"; }
IFS=: read -r -a bins <<<"$BINS"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for r in $(seq "$ROUNDS"); do
  bound=$(taskset -c "$FIRST" openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds "$SECS" 2>/dev/null |
    awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub("k","",v); print v*1000*8/1e9}')
  echo "round $r: cipher bound ${bound} Gbit/s on one core (load $(load))" | tee -a "$results"
  for n in $COUNTS; do
    for bin in "${bins[@]}"; do
      # The device's own count of threads for the cores it is given (workers -1).
      out=$(taskset -c "$(cores "$n")" "$bin" "$SECS" -1)
      echo "round $r: $n core(s): $bin: $out (load $(load))" | tee -a "$results"
    done
  done
done
# Per build and core count: the median rate with the rounds' range, its share of the same
# round's cipher bound, and the multiple of the build's one-core rate in that round.
python3 - "$results" <<'PY'
import collections, re, statistics, sys
bound, rate = {}, collections.defaultdict(dict)
for line in open(sys.argv[1]):
    m = re.match(r"round (\d+): cipher bound ([\d.]+)", line)
    if m:
        bound[m[1]] = float(m[2])
        continue
    m = re.match(r"round (\d+): (\d+) core\(s\): (\S+): .*gbps=([\d.]+)", line)
    if m:
        rate[(m[3], int(m[2]))][m[1]] = float(m[4])
def show(vals, fmt):
    vals = sorted(vals)
    return f"{fmt.format(statistics.median(vals))} ({fmt.format(vals[0])}-{fmt.format(vals[-1])})"
for (b, n), rs in sorted(rate.items()):
    share = [rs[r] / bound[r] * 100 for r in rs if bound.get(r)]
    one = rate.get((b, 1), {})
    times = [rs[r] / one[r] for r in rs if one.get(r)]
    line = f"median {n} core(s) {b}: {show(rs.values(), '{:.2f}')} Gbit/s, {show(share, '{:.0f}')} % of one core's bound"
    if n > 1 and times:
        line += f", {show(times, '{:.2f}')}x one core"
    print(line)
PY
