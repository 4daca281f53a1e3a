#!/usr/bin/env bash
# 200 sequential TLS 1.3 handshakes against openssl s_server (ECDSA P-256), our client
# against a small libssl program in the same run; prints both CPU times and their ratio.
# Builds a Release tree under out/bench; pin it to one core with e.g. `taskset -c 5`.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}/bench
n=${1:-200}
openssl_prefix=$(bash tools/deps/host-deps.sh)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF -DOPENSSL_ROOT_DIR="$openssl_prefix" >/dev/null
ninja -C "$out" -j"${NUMIR_JOBS:-3}" tlsbench >/dev/null
dir=$(mktemp -d /tmp/tlsbench-$$-XXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$dir"' EXIT
"$openssl_prefix/bin/openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/k.pem" \
  -out "$dir/c.pem" -subj /CN=localhost -days 2 >/dev/null 2>&1
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$openssl_prefix/bin/openssl" s_server -accept "127.0.0.1:$port" -cert "$dir/c.pem" -key "$dir/k.pem" -tls1_3 \
  -naccept $((2 * n + 60)) -quiet >/dev/null 2>&1 &
server=$!
"$out/tools/tlsbench/tlsbench" "$port" "$n"
