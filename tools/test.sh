#!/usr/bin/env bash
# Builds both trees and runs every test: the host suites under ASan+UBSan, the portable
# suites under Wine, and bounded runs of the JSON and HTTP/1.1 answer fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${OUT:-$PWD/out}
jobs=${NUMIR_JOBS:-$(nproc)}
# The suites' scripts run "python3" with the modules tools/setup.sh installs from Debian. A
# version manager's shim ahead of it on PATH (pyenv's is a shell script that starts several
# more) cost about a CPU-second for every start, and its interpreter lacks those modules.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p "$out/python"
  ln -sfn /usr/bin/python3 "$out/python/python3"
  export PATH="$out/python:$PATH"
fi
bash tools/build.sh

# CTest starts the tests that took longest last time first; those times are kept beside the
# compiler cache, so that a fresh clone does not end on a long suite started last.
costs_dir=${NUMIR_DEPS_CACHE:-/var/cache/numir-deps}/ctest-costs
run_ctest() {  # tree, ctest options...
  local tree=$1 data="$out/$1/Testing/Temporary/CTestCostData.txt"
  shift
  mkdir -p "$(dirname "$data")" "$costs_dir"
  [ -f "$data" ] || [ ! -f "$costs_dir/$tree.txt" ] || cp "$costs_dir/$tree.txt" "$data"
  ctest --test-dir "$out/$tree" "$@"
  cp "$data" "$costs_dir/$tree.txt.$$" && mv "$costs_dir/$tree.txt.$$" "$costs_dir/$tree.txt"
}
# shellcheck source=ccache-env.sh
. tools/ccache-env.sh

echo "== host tests (ASan+UBSan)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most suites spend their time waiting on peers, namespaces and timers, not on a core: more
# run at once than there are cores.
test_jobs=${NUMIR_TEST_JOBS:-$((jobs * 3))}
run_ctest host -j"$test_jobs" --output-on-failure --timeout 600
# A test is one gtest suite: the cases that skipped themselves are named here.
skipped=$(grep -h '^\[  SKIPPED \] [^0-9]' "$out/host/Testing/Temporary/LastTest.log" | grep -v ' ms)$' | sort -u || true)
[ -z "$skipped" ] || printf 'host cases that skipped:\n%s\n' "$skipped"

echo "== Windows tests under Wine"
export WINEPREFIX="$out/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
# The server session that made the prefix answers some calls unlike every later one (its service
# manager registered one name twice): the suites get a fresh one. One process then starts the
# server and the prefix's own services before the suites start side by side: a suite that raced
# them has failed to start at all.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p 2>/dev/null || true
wine cmd /c exit >/dev/null 2>&1 || true
# A Wine suite waits on the server about half of its time: two per core keep a small machine's
# cores busy. Past eight at once the longest suite sets the step's length and the rest only
# crowds the server.
wine_jobs=$((jobs * 2 > 8 ? (jobs > 8 ? jobs : 8) : jobs * 2))
run_ctest windows -j"$wine_jobs" --output-on-failure --timeout 600

if [ -f internal/base/fuzz.cmake ]; then
  echo "== JSON and HTTP/1.1 answer fuzzing (bounded), beside the screenshots"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNUMIR_FUZZ=ON -DNUMIR_TESTS=OFF "${launcher[@]}" >/dev/null
  fuzz_targets=(numir_json_fuzz)
  [ -f internal/http1/fuzz.cmake ] && fuzz_targets+=(numir_http1_fuzz)
  ninja -C "$out/fuzz" -j"$jobs" "${fuzz_targets[@]}" > "$out/fuzz-build.log" 2>&1 || { tail -n 80 "$out/fuzz-build.log"; exit 1; }
  corpus="$out/fuzz/corpus"
  mkdir -p "$corpus" "$out/fuzz/http1-corpus"
  seeds=../shared/testdata/jsontestsuite/test_parsing
  [ -d "$seeds" ] && cp -n "$seeds"/*.json "$corpus"/ 2>/dev/null || true
  json_fuzz() {
    "$out/fuzz/internal/base/numir_json_fuzz" -max_total_time="${NUMIR_FUZZ_SECONDS:-60}" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" > "$out/fuzz/json.log" 2>&1
  }
  http1_fuzz() {
    "$out/fuzz/internal/http1/numir_http1_fuzz" -max_total_time="${NUMIR_HTTP1_FUZZ_SECONDS:-30}" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/fuzz/" "$out/fuzz/http1-corpus" \
      internal/http1/testdata/http1-seeds > "$out/fuzz/http1.log" 2>&1
  }
  # Each fuzzer runs for a fixed time on one core, beside the screenshots: those mostly wait
  # for Wine's windows and leave about two thirds of a small machine's cores idle.
  json_rc=0 http1_rc=0 json_pid="" http1_pid=""
  json_fuzz & json_pid=$!
  if [ "${#fuzz_targets[@]}" = 2 ]; then http1_fuzz & http1_pid=$!; fi
  # A failed shot ends the run: the fuzzers with it.
  trap 'kill $json_pid $http1_pid 2>/dev/null || true' EXIT
fi

echo "== toolkit screenshots under Wine"
if command -v Xvfb >/dev/null; then
  OUT="$out" bash tools/uishot/uishot.sh
  echo "== installer wizard screenshots under Wine (CI's set; the full set is cmd/numir-setup/shots.sh)"
  OUT="$out" SHOTS_SET=ci bash cmd/numir-setup/shots.sh
  echo "== the app's door layer under Wine: four shots, the Tab walk and a click"
  OUT="$out" bash tools/uishot/doorshots.sh
else
  echo "uishot: Xvfb is missing (tools/setup.sh installs it); skipped"
fi
wineserver -k 2>/dev/null || true

if [ -f internal/base/fuzz.cmake ]; then
  wait "$json_pid" || json_rc=$?
  [ -z "$http1_pid" ] || wait "$http1_pid" || http1_rc=$?
  trap - EXIT
  echo "-- JSON"; tail -n 15 "$out/fuzz/json.log"
  if [ "${#fuzz_targets[@]}" = 2 ]; then echo "-- HTTP/1.1 answers"; tail -n 15 "$out/fuzz/http1.log"; fi
  [ "$json_rc" = 0 ] || { echo "JSON fuzzing failed ($json_rc):"; tail -n 80 "$out/fuzz/json.log"; exit 1; }
  [ "$http1_rc" = 0 ] || { echo "HTTP/1.1 answer fuzzing failed ($http1_rc):"; tail -n 80 "$out/fuzz/http1.log"; exit 1; }
fi
echo "test: all suites passed"
