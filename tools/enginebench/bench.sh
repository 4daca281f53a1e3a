#!/usr/bin/env bash
# Throughput comparison (not a test): one bulk TCP flow (iperf3) to wireguard-go through the
# in-process engine (wire trace on, DNS shim armed then disarmed) against the bare device,
# in the same kind of namespaces, alternating in one run.
#   bench.sh BUILD_DIR [seconds] [rounds]
# BUILD_DIR holds tools/awgbench/awgrun and tools/enginebench/engrun; build them without
# sanitizers, e.g.
#   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
#   ninja -C out/rel tools/awgbench/awgrun tools/enginebench/engrun
set -euo pipefail
BUILD=${1:?build directory}
export BENCH_SECONDS=${2:-10}
ROUNDS=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../awgcheck/netns_interop.sh
eng=(); bare=()
for r in $(seq "$ROUNDS"); do
  e=$(bash "$script" "$BUILD/tools/enginebench/engrun" bench | awk '/^bench_bps/ {print $2}')
  b=$(bash "$script" "$BUILD/tools/awgbench/awgrun" bench | awk '/^bench_bps/ {print $2}')
  echo "round $r: engine $(python3 -c "print(f'{$e/1e6:.0f}')") Mbit/s, bare device $(python3 -c "print(f'{$b/1e6:.0f}')") Mbit/s"
  eng+=("$e"); bare+=("$b")
done
python3 - "${eng[*]}" "${bare[*]}" <<'PY'
import statistics, sys
e = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
me, mb = statistics.median(e), statistics.median(b)
print(f"median: engine {me/1e6:.0f} Mbit/s, bare device {mb/1e6:.0f} Mbit/s, ratio {me/mb:.3f}")
PY
