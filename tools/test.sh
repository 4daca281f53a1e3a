#!/usr/bin/env bash
# Builds both trees and runs every test: the host suites under ASan+UBSan, the portable
# suites under Wine, and bounded runs of the fuzz targets.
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
# The host suites run while the Windows side still builds: most of them wait on peers, namespaces
# and timers, and the side, at the lowest priority, takes the cores they leave idle.
NUMIR_BUILD_NO_WAIT=1 bash tools/build.sh
# shellcheck source=build-side.sh
. tools/build-side.sh
# A failed host suite never leaves the side's compiles behind.
trap 'flock "$out/windows-side.lock" true' EXIT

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

wait_setup_rest "$out"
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
wait_windows_side "$out"
trap - EXIT

if [ -f internal/base/fuzz.cmake ]; then
  echo "== fuzzing (bounded), beside the Wine suites and the screenshots"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNUMIR_FUZZ=ON -DNUMIR_TESTS=OFF "${launcher[@]}" >/dev/null
  corpus="$out/fuzz/corpus"
  mkdir -p "$corpus"
  seeds=../shared/testdata/jsontestsuite/test_parsing
  [ -d "$seeds" ] && cp -n "$seeds"/*.json "$corpus"/ 2>/dev/null || true
  # name, program under $out/fuzz, seed directories: each keeps its corpus in corpus-<name>
  # (the JSON target's is corpus/ of old).
  fuzz_list=(
    "json internal/base/numir_json_fuzz"
    "http1 internal/http1/numir_http1_fuzz internal/http1/testdata/http1-seeds"
    "wincarry-answer fuzz/numir_wincarry_answer_fuzz internal/wincarry/testdata/answer-seeds"
    "carryprobe-dns fuzz/numir_carryprobe_dns_fuzz internal/carryprobe/testdata/dns-seeds"
    "serverstatus-book fuzz/numir_serverstatus_book_fuzz internal/serverstatus/testdata/book-seeds"
    "pathplan-memory fuzz/numir_pathplan_memory_fuzz internal/pathplan/testdata/memory-seeds"
    "windowswfp-firewall fuzz/numir_windowswfp_firewall_fuzz internal/windowswfp/testdata/firewall-seeds"
    "winupdate-manifest fuzz/numir_winupdate_manifest_fuzz internal/winupdate/testdata/manifest-seeds"
    "notice fuzz/numir_notice_fuzz internal/notice/testdata"
    "windowsroute-ledger fuzz/numir_windowsroute_ledger_fuzz internal/windowsroute/testdata/ledger-seeds"
    "carryaccept fuzz/numir_carryaccept_fuzz internal/carryaccept/testdata/accept-seeds"
    "windowsfsm-desired fuzz/numir_windowsfsm_desired_fuzz internal/windowsfsm/testdata/desired-seeds"
    "service-siteconfig fuzz/numir_service_siteconfig_fuzz cmd/numir-windows-service/testdata/siteconfig-seeds"
    "app-prefs fuzz/numir_app_prefs_fuzz cmd/numir-app/testdata/prefs-seeds"
    "setup-payload fuzz/numir_setup_payload_fuzz cmd/numir-setup/testdata/payload-seeds"
    "serverdir-catalogue fuzz/numir_serverdir_catalogue_fuzz internal/serverdir/testdata/catalogue-seeds"
  )
  # The Wine suites and the screenshots mostly wait for Wine's server and windows and leave
  # much of a small machine's cores idle: the fuzz build and then the fuzzers run there, beside
  # them at the lowest priority, this many at once, in rounds that share a total bound
  # (NUMIR_FUZZ_SECONDS, 60 s: the step's length of before), each run a few seconds at least.
  fuzz_slots=$(( jobs * 2 / 3 > 2 ? jobs * 2 / 3 : 2 ))
  fuzz_total=${NUMIR_FUZZ_SECONDS:-60}
  fuzz_each=$(( fuzz_total / ((${#fuzz_list[@]} + fuzz_slots - 1) / fuzz_slots) ))
  [ "$fuzz_each" -ge 5 ] || fuzz_each=5
  fuzz_one() {  # name program seeds...
    local name=$1 prog=$2 dir="$out/fuzz/corpus-$1"
    shift 2
    [ "$name" = json ] && dir=$corpus
    mkdir -p "$dir"
    "$out/fuzz/$prog" -max_total_time="$fuzz_each" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/fuzz/$name-" "$dir" "$@" > "$out/fuzz/$name.log" 2>&1 || {
      echo "fuzzing $name failed:"; tail -n 80 "$out/fuzz/$name.log"; touch "$out/fuzz/$name.failed"; }
  }
  fuzz_step() {
    local targets=() entry name prog rest running=0
    for entry in "${fuzz_list[@]}"; do
      read -r name prog rest <<< "$entry"
      targets+=("$(basename "$prog")")
    done
    ninja -C "$out/fuzz" -j"$fuzz_slots" "${targets[@]}" > "$out/fuzz-build.log" 2>&1 || {
      tail -n 80 "$out/fuzz-build.log"; return 1; }
    for entry in "${fuzz_list[@]}"; do
      # shellcheck disable=SC2086
      fuzz_one $entry &
      running=$((running + 1))
      if [ "$running" -ge "$fuzz_slots" ]; then wait -n || true; running=$((running - 1)); fi
    done
    wait
    ! ls "$out"/fuzz/*.failed >/dev/null 2>&1
  }
  rm -f "$out"/fuzz/*.log "$out"/fuzz/*.failed
  fuzz_rc=0
  (renice -n 19 -p "$BASHPID" >/dev/null; fuzz_step) > "$out/fuzz-step.log" 2>&1 & fuzz_pid=$!
  # A failed suite or shot ends the run: the fuzzers with it.
  trap 'kill $fuzz_pid 2>/dev/null || true' EXIT
fi

echo "== Windows tests under Wine"
# Wine names files in the Unix locale's character set: without a UTF-8 locale (a minimal install
# sets none) no non-ASCII file name can be made.
case "$(locale charmap 2>/dev/null)" in UTF-8) ;; *) export LC_ALL=C.UTF-8 ;; esac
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
  wait "$fuzz_pid" || fuzz_rc=$?
  trap - EXIT
  for entry in "${fuzz_list[@]}"; do
    echo "-- ${entry%% *}"; grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added)" "$out/fuzz/${entry%% *}.log" || true
  done
  [ "$fuzz_rc" = 0 ] || { echo "fuzzing failed ($fuzz_rc):"; tail -n 120 "$out/fuzz-step.log"; exit 1; }
fi
echo "test: all suites passed"
