#!/usr/bin/env bash
# Runs BoringSSL's TLS test runner against tools/bogo/shim (client tests only) and prints
# the counts. Usage: tools/bogo/run.sh [BUILD_DIR]   (default out/host, configured with
# -DNUMIR_BOGO_SHIM=ON). NUMIR_BOGO_PROFILE picks the hello profile (default chrome);
# NUMIR_BOGO_TESTS narrows the run (the runner's -test patterns); NUMIR_BOGO_WORKERS (default 4)
# and NUMIR_BOGO_IDLE_TIMEOUT (default 40s, the runner's wait on a silent shim) suit a shared,
# loaded machine. NUMIR_BOGO_OUT names a directory that keeps the runner's log and
# results.json (by default they go to a temporary directory, removed at the end).
#
# Reading the result: the runner's progress line ends with the number of tests it defines
# (5054), disabled ones included; tests disabled by config.json are never run and do not appear
# in results.json, so "results" + "excluded" = defined. The runner exits 1 whenever a result
# was unexpected (a failure), after the whole run.
#
# The runner needs Go (Debian's golang-1.19-go) and Debian's golang-golang-x-crypto-dev and
# golang-golang-x-net-dev, found through GOPATH: no module proxy is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/out/host}
cache=${NUMIR_DEPS_CACHE:?set NUMIR_DEPS_CACHE (the dev cache)}
runner=$("$root/tools/bogo/fetch.sh")
shim=$build/tools/bogo/numir_bogo_shim
[ -x "$shim" ] || { echo "bogo: build numir_bogo_shim first (cmake -DNUMIR_BOGO_SHIM=ON)" >&2; exit 1; }
go=${NUMIR_GO:-$(command -v go || echo /usr/lib/go-1.19/bin/go)}

# GOPATH mode: the runner's import path points at the unpacked source.
gopath=$cache/bogo/gopath
mkdir -p "$gopath/src/boringssl.googlesource.com"
ln -sfn "$(cd "$runner/../../.." && pwd)" "$gopath/src/boringssl.googlesource.com/boringssl"
bin=$cache/bogo/runner.test
if [ ! -x "$bin" ] || [ "$runner/runner.go" -nt "$bin" ]; then
  (cd "$gopath/src/boringssl.googlesource.com/boringssl/ssl/test/runner" &&
    GO111MODULE=off GOPATH=$gopath:/usr/share/gocode GOCACHE=$cache/bogo/gocache "$go" test -c -o "$bin" .)
fi

if [ -n "${NUMIR_BOGO_OUT:-}" ]; then
  out=$NUMIR_BOGO_OUT
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
set +e
(cd "$runner" && "$bin" -shim-path "$shim" -shim-config "$root/tools/bogo/config.json" \
  -allow-unimplemented -loose-errors -num-workers "${NUMIR_BOGO_WORKERS:-4}" \
  -idle-timeout "${NUMIR_BOGO_IDLE_TIMEOUT:-40s}" \
  -test "${NUMIR_BOGO_TESTS:-}" -json-output "$out/results.json" >"$out/log" 2>&1)
rc=$?
set -e
tail -n 40 "$out/log"
python3 - "$out/results.json" "$out/log" <<'PY'
import json, re, sys, collections
r = json.load(open(sys.argv[1]))
counts = collections.Counter(t["actual"] for t in r["tests"].values())
n = sum(counts.values())
print("bogo: %d results: %s" % (n, ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
# SKIP is what the shim does not implement (exit 89); the rest of the defined tests were
# excluded by config.json or by NUMIR_BOGO_TESTS.
totals = re.findall(r"\d+/\d+/\d+/\d+/(\d+)", open(sys.argv[2], errors="replace").read())
if totals:
    print("bogo: defined %s, not run (excluded or not selected) %d" % (totals[-1], int(totals[-1]) - n))
for name, t in sorted(r["tests"].items()):
    if t["actual"] == "FAIL":
        print("FAIL", name)
PY
exit $rc
