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
for r in $(seq "$ROUNDS"); do
  bound=$(taskset -c "$FIRST" openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds "$SECS" 2>/dev/null |
    awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub("k","",v); print v*1000*8/1e9}')
  echo "round $r: cipher bound ${bound} Gbit/s on one core (load $(load))"
  for n in $COUNTS; do
    for bin in "${bins[@]}"; do
      out=$(taskset -c "$(cores "$n")" "$bin" "$SECS" "$n")
      echo "round $r: $n core(s): $bin: $out (load $(load))"
    done
  done
done
