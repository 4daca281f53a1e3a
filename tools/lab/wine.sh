#!/usr/bin/env bash
# The lab's Wine leg: the Windows build of the service under Wine, in a network namespace of
# its own with the test control plane on its loopback.
#   wine.sh WINDOWS_BUILD_DIR
# The shipped program shows its version, its usage and exit codes, its tables, a plan, the
# service manager's status; "run" and "console" stop at the filtering platform, which Wine
# lacks (error 1764). The lab's program (numir-windows-service-lab.exe: the same sources over
# the in-process filtering platform, never installed) then runs "console" on the real named
# pipe, and the shipped program's status, connect and disconnect talk to it: the phases run up
# to the adapter step (no Wintun under Wine, so no tunnel); Ctrl+C then ends the run with its
# report. Exits 1 when a check fails; prints "SKIP: reason" and exits 77 when the machine
# cannot run it.
# The run's Wine prefix is the tree's under an overlay, in a mount namespace of the run's own:
# it gets a wine server of its own, started in the run's network namespace (Wine's sockets are
# made by the server, so a server that other suites share would dial from the wrong namespace),
# and its own ProgramData, while the tree's prefix is never written.
set -u
BUILD=$(cd "${1:?windows build directory}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$HERE/netns.sh"
SVC=$BUILD/cmd/numir-windows-service/numir-windows-service.exe
LABSVC=$BUILD/cmd/numir-windows-service/numir-windows-service-lab.exe

skip() { echo "SKIP: $*"; exit 77; }
command -v wine >/dev/null || skip "wine missing"
for f in "$SVC" "$LABSVC"; do [ -f "$f" ] || skip "$f was not built"; done
[ "$(id -u)" = 0 ] || skip "the Wine leg needs root for its network namespace"
python3 -c 'import cryptography' 2>/dev/null || skip "python3-cryptography missing"
command -v nginx >/dev/null && [ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || skip "nginx with its stream module missing"

command -v unshare >/dev/null || skip "unshare missing"
if [ -z "${LAB_WINE_MOUNTS:-}" ]; then
  LAB_WINE_MOUNTS=1 exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
BASE=${WINEPREFIX:-$BUILD/wineprefix}
TMP=$(mktemp -d /tmp/numir-wine.XXXXXX)
NS=labwine-$$
LAB_FILES+=("$TMP")
SERVER=0
finish() {
  [ $SERVER = 1 ] && ip netns exec "$NS" wineserver -k 2>/dev/null
  umount "$TMP/prefix" 2>/dev/null
  [ -n "${LAB_KEEP:-}" ] && { echo "kept $TMP"; LAB_FILES=("${LAB_FILES[@]:1}"); }
  lab_cleanup
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*"
  for f in "$TMP"/*.log "$TMP"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -15 "$f"; }; done
  exit 1
}
lab_ns "$NS" || skip "cannot create a network namespace"
# The prefix is read from disk: its server must have written its registry and gone.
[ -d "$BASE/drive_c" ] || { WINEPREFIX=$BASE timeout 300 wineboot --init && WINEPREFIX=$BASE timeout 60 wineserver -w; } >/dev/null 2>&1
[ -d "$BASE/drive_c" ] || skip "wineboot could not make $BASE"
mkdir -p "$TMP/upper" "$TMP/work" "$TMP/prefix"
mount -t overlay overlay -o "lowerdir=$BASE,upperdir=$TMP/upper,workdir=$TMP/work" "$TMP/prefix" ||
  skip "cannot mount an overlay over $BASE"
export WINEPREFIX=$TMP/prefix
# A data directory of this run's: what an earlier run left would change the phases.
rm -rf "$WINEPREFIX/drive_c/ProgramData/NUMIR"
# One server for the whole run, so that each program starts against a warm one.
ip netns exec "$NS" wineserver -p || fail "the run's wine server did not start"
SERVER=1

# w OUT PROGRAM ARGS...: runs under Wine in the namespace; stdout to OUT, stderr to OUT.err,
# the exit code in RC. The Wine loader's own lines are not the program's.
w() {
  local out=$1
  shift
  ip netns exec "$NS" env NUMIR_BOOTSTRAP="${BOOT:-}" timeout 120 wine "$@" >"$out" 2>"$out.err"
  RC=$?
  sed -i '/^[0-9a-f]*:\(err\|fixme\|warn\):/d' "$out.err"
}
# expect NAME CODE FILE TEXT: the exit code and a line of FILE that holds TEXT.
expect() {
  [ "$RC" = "$2" ] || fail "$1: exit $RC, not $2: $(head -c 300 "$3" "$3.err")"
  grep -qF -- "$4" "$3" || fail "$1: no line with \"$4\": $(head -c 300 "$3")"
}

echo "wine: the shipped program, $(wine --version 2>/dev/null)"
w "$TMP/version" "$SVC" version
expect version 0 "$TMP/version" ""
tr -d '\r' <"$TMP/version" | grep -qxE '[0-9]+\.[0-9]+\.[0-9]+' || fail "version: $(head -c 100 "$TMP/version")"
echo "wine: version: $(tr -d '\r\n' <"$TMP/version"), exit 0"
w "$TMP/usage" "$SVC"
expect "no sub-command" 2 "$TMP/usage.err" "numir-windows-service — the privileged half of NUMIR on Windows"
w "$TMP/help" "$SVC" help
expect "help" 2 "$TMP/help.err" "  version"
echo "wine: no sub-command and \"help\": the usage text on standard error, exit 2"
w "$TMP/tables" "$SVC" tables
expect tables 0 "$TMP/tables" "== THE STATES, AND WHAT MUST BE TRUE IN EACH =="
grep -qF '  name : \\.\pipe\numir-service' "$TMP/tables" || fail "tables: no pipe name line"
echo "wine: tables: $(grep -c '' "$TMP/tables") lines; $(grep -F '  name : ' "$TMP/tables" | tr -d '\r' | sed 's/^ *//')"
w "$TMP/status" "$SVC" status
expect status 0 "$TMP/status" "SCM: not installed"
echo "wine: status: $(tr -d '\r' <"$TMP/status" | paste -sd ';' | sed 's/;/; /g')"
w "$TMP/connect-none" "$SVC" connect lab
expect "connect without a service" 1 "$TMP/connect-none.err" "numir-windows-service: windowsipc: the NUMIR service is not running on this machine"
echo "wine: connect without a service: exit 1, $(tr -d '\r' <"$TMP/connect-none.err")"
readonly FWP_LINE="numir-windows-service: the Windows Filtering Platform could not be opened (windowswfp: FwpmEngineOpen0 failed: Operation not supported (0x000006e4)); this command needs Administrator"
w "$TMP/run" "$SVC" run
expect run 1 "$TMP/run.err" "$FWP_LINE"
w "$TMP/console" "$SVC" console -for 5s
expect console 1 "$TMP/console.err" "$FWP_LINE"
grep -q -- '--- status ---' "$TMP/console" && fail "console: a report after a failed construction"
echo "wine: run and console stop at the filtering platform (error 1764): $(tr -d '\r' <"$TMP/console.err")"

# plan reads the stored door set only (the development bundle is the client's): none yet.
w "$TMP/plan0" "$SVC" plan
expect "plan, no doors" 1 "$TMP/plan0.err" "numir-windows-service: this device holds no door at all"
echo "wine: plan before any sync: exit 1, $(tr -d '\r' <"$TMP/plan0.err" | cut -d';' -f1)"

# The control plane on the namespace's loopback; its bundle pins the doors.
mkdir -p "$TMP/cp"
ip netns exec "$NS" python3 "$ROOT/tools/testcp/serve.py" --dir "$TMP/cp" --port-file "$TMP/cp/ports.json" \
  --state "$TMP/cp" --sync-doors 3 --sync-template "$ROOT/internal/clientgen/testdata/valid.json" >"$TMP/testcp.log" 2>&1 &
LAB_PIDS+=($!)
lab_wait_file "$TMP/cp/bundle.json" 600 || fail "the control plane did not start"
# A door on loopback is refused: the doors get an address of a veth pair inside the namespace,
# and nginx carries each door's port from it to the control plane's loopback listener.
ip -n "$NS" link add wd0 type veth peer name wd1 && ip -n "$NS" addr add 10.91.0.11/24 dev wd0 &&
  ip -n "$NS" link set wd0 up && ip -n "$NS" link set wd1 up || fail "the doors' address"
python3 - "$TMP" <<'PY' || fail "door bundle"
import json, sys
tmp = sys.argv[1]
b = json.load(open(f"{tmp}/cp/bundle.json"))
servers = []
for d in b["doors"]:
    servers.append("server { listen 10.91.0.11:%d; proxy_pass 127.0.0.1:%d; }" % (d["port"], d["port"]))
    d["addr"] = "10.91.0.11"
json.dump(b, open(f"{tmp}/bundle.json", "w"), indent=2)
open(f"{tmp}/doors-stream.conf", "w").write("\n".join(servers))
PY
mkdir -p "$TMP/ngx"
cat >"$TMP/doors-nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off; master_process off; worker_processes 1; events { worker_connections 256; }
pid $TMP/ngx/nginx.pid; error_log $TMP/ngx/error.log;
stream { include $TMP/doors-stream.conf; }
EOF
lab_bg "$NS" "$TMP/doors-nginx.log" nginx -p "$TMP/ngx" -c "$TMP/doors-nginx.conf"
lab_wait_file "$TMP/ngx/nginx.pid" 200 || fail "the doors' nginx did not start"
BOOT="Z:$(echo "$TMP/bundle.json" | tr / '\\')"

echo "wine: the lab's program (in-process filtering platform) on the real named pipe"
w "$TMP/labrun" "$LABSVC" run
expect "lab run" 1 "$TMP/labrun.err" "numir-windows-service: this process was not started by the Service Control Manager. Use \`console\` to run the same machine here, or \`install\` and \`start\` to run it as a service"
echo "wine: run, not under the service manager: $(tr -d '\r' <"$TMP/labrun.err" | cut -c1-90)..."
# -for is only a ceiling: Ctrl+C ends the run once the checks are done. timeout hands its
# SIGINT to the program, and Wine makes it the console's Ctrl+C.
ip netns exec "$NS" env NUMIR_BOOTSTRAP="$BOOT" timeout 150 wine "$LABSVC" console -for 120s >"$TMP/labconsole.log" 2>&1 &
CONSOLE=$!
LAB_PIDS+=($CONSOLE)
up=0
for _ in $(seq 300); do
  w "$TMP/st" "$SVC" status
  grep -q '^service: ' "$TMP/st" && grep -qv 'not running' "$TMP/st" && { up=1; break; }
  kill -0 "$CONSOLE" 2>/dev/null || break
  sleep 0.05
done
[ $up = 1 ] || fail "the lab's console run never answered on the pipe"
echo "wine: status through the pipe:"
tr -d '\r' <"$TMP/st" | head -8 | sed 's/^/  /'
w "$TMP/connect" "$SVC" connect lab
expect connect 0 "$TMP/connect" ""
echo "wine: connect: $(tr -d '\r' <"$TMP/connect" | head -3 | paste -sd ' ')"
# The phases the pipe shows, each once, until the adapter step ends the attempt.
phases=()
last=
for _ in $(seq 100); do
  w "$TMP/st" "$SVC" status
  p=$(tr -d '\r' <"$TMP/st" | sed -n 's/^ *phase *: *//p; s/.*"phase": *"\([a-z-]*\)".*/\1/p' | head -n 1)
  [ -n "$p" ] && [ "$last" != "$p" ] && { phases+=("$p"); last=$p; }
  grep -qiE 'adapter could not be created|wintun' "$TMP/labconsole.log" && break
  sleep 0.05
done
echo "wine: phases seen through the pipe: ${phases[*]:-none}"
grep -E 'state: |adapter' "$TMP/labconsole.log" | tr -d '\r' | head -12 | sed 's/^/  console: /'
grep -qE 'state: .*-> DISCOVERING' "$TMP/labconsole.log" || fail "the machine did not reach DISCOVERING"
grep -qE 'the adapter could not be created' "$TMP/labconsole.log" || fail "the attempt did not reach the adapter step"
w "$TMP/disconnect" "$SVC" disconnect
expect disconnect 0 "$TMP/disconnect" ""
echo "wine: disconnect: $(tr -d '\r' <"$TMP/disconnect" | head -3 | paste -sd ' ')"
kill -INT "$CONSOLE"
wait "$CONSOLE"
rc=$?
[ $rc = 0 ] || fail "the lab's console run ended with $rc"
grep -q -- '--- status ---' "$TMP/labconsole.log" || fail "the lab's console run printed no report"
echo "wine: Ctrl+C stopped the console run with its report, exit 0"
w "$TMP/plan" "$SVC" plan
expect plan 0 "$TMP/plan" "== WHAT THIS DEVICE WOULD ENFORCE =="
grep -qF "NOTHING WAS INSTALLED." "$TMP/plan" || fail "plan: no closing line"
echo "wine: plan over the doors the console run stored: $(grep -F 'firewall : ' "$TMP/plan" | tr -d '\r')"
echo "wine: ok"
