#!/usr/bin/env bash
# The app leg's Windows program: the shipped numir-app.exe under Wine on a private Xvfb display,
# talking to the lab's running service through the lab's bridge (pipebridge.exe serves
# \\.\pipe\numir-service in the Wine prefix and relays each request over loopback to
# apprelay.py, which hands it to the service's control socket). Its window at steps 1 (off),
# 2 (running) and 7 (off again), its input posted as a user's (winpoke.exe: Tab to the power
# button, Enter), the window found as the Wine smoke test finds it (xwininfo) and shot.
#   appwine.sh WINDOWS_BUILD_DIR SOCKET OUTDIR [PREFS]
# PREFS: the preferences file the program starts from (the lab's app's: its first-run intro
# seen, the notice it dismissed), so that its pages are the ones the lab's trees list.
# The service must be running with intent off. Prints "appwine: ..." lines, shots into OUTDIR
# (wine-<step>.png); exits 1 when a check fails, 77 with "SKIP: reason" when it cannot run.
set -u
BUILD=$(cd "${1:?windows build directory}" && pwd)
SOCK=${2:?socket}
OUT=${3:?output folder}
PREFS=${4:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/netns.sh"
APP=$BUILD/cmd/numir-app/numir-app.exe
BRIDGE=$BUILD/tools/lab/pipebridge.exe
POKE=$BUILD/tools/lab/winpoke.exe
skip() { echo "SKIP: $*"; exit 77; }
for f in "$APP" "$BRIDGE" "$POKE"; do [ -f "$f" ] || skip "$f was not built"; done
for t in wine wineserver Xvfb import xwininfo compare convert; do command -v $t >/dev/null || skip "$t missing"; done
if [ -z "${APPWINE_MOUNTS:-}" ]; then
  APPWINE_MOUNTS=1 exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
BASE=${WINEPREFIX:-$BUILD/wineprefix}
TMP=$(mktemp -d /tmp/numir-appwine.XXXXXX)
NS=labappwine-$$
LAB_FILES+=("$TMP")
XPID=
finish() {
  ip netns exec "$NS" wineserver -k 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null
  umount "$TMP/prefix" 2>/dev/null
  lab_cleanup
}
trap finish EXIT
FAILED=0
bad() { echo "FAIL: appwine: $*"; FAILED=1; }
drive() { python3 "$HERE/svcdrive.py" "$SOCK" "$@"; }

lab_ns "$NS" || skip "cannot create a network namespace"
[ -d "$BASE/drive_c" ] || { WINEPREFIX=$BASE timeout 300 wineboot --init && WINEPREFIX=$BASE timeout 60 wineserver -w; } >/dev/null 2>&1
[ -d "$BASE/drive_c" ] || skip "wineboot could not make $BASE"
mkdir -p "$TMP/upper" "$TMP/work" "$TMP/prefix" "$OUT"
mount -t overlay overlay -o "lowerdir=$BASE,upperdir=$TMP/upper,workdir=$TMP/work" "$TMP/prefix" ||
  skip "cannot mount an overlay over $BASE"
export WINEPREFIX=$TMP/prefix
if [ -n "$PREFS" ]; then
  roam="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/NUMIR"
  mkdir -p "$roam" && cp "$PREFS" "$roam/app.json" || skip "cannot seed the program's preferences in $roam"
fi
for n in $(seq 180 220); do
  [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ] && { DISP=$n; break; }
done
[ -n "${DISP:-}" ] || skip "no free X display"
Xvfb ":$DISP" -screen 0 1280x800x24 -nolisten tcp >"$TMP/xvfb.log" 2>&1 &
XPID=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$DISP" ] && break; sleep 0.05; done
export DISPLAY=:$DISP
ip netns exec "$NS" wineserver -p || skip "the run's wine server did not start"
# As tools/uishot/display.sh readies a prefix for shots: no decorations, a face DirectWrite lays out.
cat >"$TMP/prefix.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"

[HKEY_CURRENT_USER\Control Panel\Desktop]
"LogPixels"=dword:00000060
REG
ip netns exec "$NS" wine reg import "$TMP/prefix.reg" >/dev/null 2>&1
w() { ip netns exec "$NS" wine "$@"; }

PORT=$((20000 + $$ % 20000))
ip netns exec "$NS" python3 "$HERE/apprelay.py" "$PORT" "$SOCK" >"$TMP/relay.log" 2>&1 &
LAB_PIDS+=($!)
for _ in $(seq 100); do grep -q 'relay: ready' "$TMP/relay.log" && break; sleep 0.05; done
w "$BRIDGE" "$PORT" 600 >"$TMP/bridge.log" 2>&1 &
LAB_PIDS+=($!)
for _ in $(seq 600); do grep -q 'pipebridge: serving' "$TMP/bridge.log" && break; sleep 0.05; done
grep -q 'pipebridge: serving' "$TMP/bridge.log" || { tail -5 "$TMP/bridge.log"; skip "the bridge did not serve the pipe under Wine"; }
echo "appwine: $(tr -d '\r' <"$TMP/bridge.log" | head -1) (Linux side: apprelay.py to $SOCK)"

w "$APP" >"$TMP/app.log" 2>&1 &
LAB_PIDS+=($!)
where=
for _ in $(seq 300); do
  where=$(w "$POKE" where 2>/dev/null | tr -d '\r') && [ -n "$where" ] && break
  sleep 0.1
done
[ -n "$where" ] || { tail -5 "$TMP/app.log"; bad "the program's window did not come"; exit 1; }
read -r _ X Y W H <<<"$where"
echo "appwine: the program's window: $(xwininfo -root -tree 2>/dev/null | grep '"NUMIR":' | head -1 | sed 's/^ *//'); client ${W}x${H} at $X,$Y"
shot() {  # step: the client area as OUT/wine-STEP.png
  import -window root -crop "${W}x${H}+${X}+${Y}" +repage "$OUT/wine-$1.png" 2>/dev/null || bad "shot $1"
}
differs() {  # a b: how many pixels differ by more than 6 %
  compare -metric AE -fuzz 6% "$OUT/wine-$1.png" "$OUT/wine-$2.png" /dev/null 2>&1 >/dev/null
}
# A poll of the app (2 s while the page is idle) after the service's phase.
settle() { sleep 3; }
phase() { drive status | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"].get("phase"))'; }
calls=$(grep -c 'relay:' "$TMP/relay.log")

# The first paint comes a while after the window under Wine: shot until it is not one colour.
painted() { [ "$(convert "$OUT/wine-$1.png" -format %k info: 2>/dev/null)" -gt 1 ] 2>/dev/null; }
settle
for i in $(seq 60); do
  shot 1-off
  painted 1-off && break
  sleep 0.5
done
painted 1-off || bad "1 off: the window painted nothing in 33 s"
echo "appwine: 1 off: the window's first picture $((3000 + (i - 1) * 500)) ms or more after it came (shots every 0.5 s after 3 s)"
echo "appwine: 1 off: the service's phase $(phase); $(( $(grep -c 'relay:' "$TMP/relay.log") - calls )) requests relayed from the program so far"
# The keyboard's way to a button: Tab from no focus through the page's enabled buttons and links
# in their automation order (the lab's appdrive tree of the same state), then Enter.
press() {  # tree-file name
  local k
  k=$(grep -E '^(button|link) \| ' "$1" 2>/dev/null | sed 's/ @[-0-9,]*$//' | grep -n -m1 -F -x -e "button | $2" | cut -d: -f1)
  [ -n "$k" ] || { bad "no button \"$2\" in $1"; return 1; }
  # shellcheck disable=SC2046
  w "$POKE" key $(printf 'tab %.0s' $(seq "$k")) enter || bad "the keys did not go in"
  echo "appwine: Tab $k times to \"$2\", then Enter"
}
t0=$(date +%s%N)
press "$OUT/app-1-off.uia.txt" "Turn NUMIR on"
if drive wait connected --timeout 60 >"$TMP/on.txt"; then
  echo "appwine: 2 on: the service connected $(( ($(date +%s%N) - t0) / 1000000 )) ms later"
else
  bad "2 on: the program's keys did not connect the service ($(tail -n 1 "$TMP/on.txt"))"
fi
settle
shot 2-running
n=$(differs 1-off 2-running)
echo "appwine: 2 on: the window's picture changed in $n pixels from the off page"
[ "${n:-0}" -gt 1000 ] 2>/dev/null || bad "2 on: the window did not change when the service connected"
t0=$(date +%s%N)
# The power button keeps the focus across the page's rebuilds: Enter alone.
w "$POKE" key enter || bad "the key did not go in"
echo "appwine: Enter on the focused power button (\"Disconnect\")"
if drive wait disconnected --timeout 30 >"$TMP/off.txt"; then
  echo "appwine: 7 disconnect: the service disconnected $(( ($(date +%s%N) - t0) / 1000000 )) ms later"
else
  bad "7 disconnect: the program's keys did not disconnect the service ($(tail -n 1 "$TMP/off.txt"))"
fi
settle
shot 7-off
n=$(differs 2-running 7-off) m=$(differs 1-off 7-off)
echo "appwine: 7 off: the window changed in $n pixels from the running page, $m from the first off page; $(grep -c 'relay:' "$TMP/relay.log") requests relayed in all"
[ "${n:-0}" -gt 1000 ] 2>/dev/null || bad "7 off: the window did not change when the service disconnected"
exit $FAILED
