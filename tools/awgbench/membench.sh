#!/usr/bin/env bash
# In-memory throughput (not a test): two devices over loopback UDP with memory TUNs, on 1, 2
# and 4 cores, against one core of `openssl speed -evp chacha20-poly1305 -bytes 1420`, in
# interleaved rounds; the load average beside each figure (the machine may be shared).
#   membench.sh MEMBENCH [seconds] [rounds] [first core]
set -euo pipefail
BIN=${1:?membench path}
SECS=${2:-5}
ROUNDS=${3:-3}
FIRST=${4:-2}
load() { cut -d' ' -f1 /proc/loadavg; }
cores() { local n=$1; echo "$FIRST-$((FIRST + n - 1))"; }
for r in $(seq "$ROUNDS"); do
  bound=$(taskset -c "$FIRST" openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds "$SECS" 2>/dev/null |
    awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub("k","",v); print v*1000*8/1e9}')
  echo "round $r: cipher bound ${bound} Gbit/s on one core (load $(load))"
  for n in 1 2 4; do
    out=$(taskset -c "$(cores "$n")" "$BIN" "$SECS" "$n")
    echo "round $r: $n core(s): $out (load $(load))"
  done
done
