#!/usr/bin/env bash
# Photographs the door layer of the desktop app's home page under Wine on a private Xvfb
# display: the real program's window, art and DirectWrite over a fixed status, at the world
# level with the region's group bead and at the region level, then the connected home page at
# the world level and in the region level's grid, and that grid in the smallest window with a
# notice unfolded over the map (which must hide the areas under it), each probed: a drawn
# window with a light surface (tools/uishot/probe.py; README.md). Then it walks the page with posted Tab keys, compares the focus order with
# doors-tab.txt there, and clicks Japan's door with posted mouse messages: the stand-in
# service on the program's own pipe must receive the choice and, the connection being off,
# the connect. Shots and logs go to out/windows/doorshots/; UISHOT_UPDATE=1 rewrites the
# focus order.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_doorshot.exe"
refs=cmd/numir-app/testdata/shots
dest="$out/windows/doorshots"
tag=doorshots
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "doorshots: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 231 290 1280x800x24
wpid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
# The prefix of the caller (the test runs), else the app shots' own.
export WINEPREFIX=${WINEPREFIX:-$out/windows/wineprefix-app} WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix

# Waits for a line of the program's log; its lines end in CR LF.
await() {
  # The background job may not have made the log yet.
  for _ in $(seq 600); do grep -qs "^$2" "$1" && return 0; sleep 0.05; done
  return 1
}
update() { [ "${UISHOT_UPDATE:-}" = 1 ] || [ ! -f "$1" ]; }

fail=0
for name in doors-world doors-region home-world home-grid home-notice; do
  level=${name#doors-}
  log="$dest/$name.log"
  wine "$exe" "$level" light en >"$log" 2>&1 &
  wpid=$!
  if ! await "$log" 'branch '; then
    echo "doorshots: $name: the program did not report its window" >&2
    cat "$log" >&2
    exit 1
  fi
  # The level the page shows: the group bead at the world level; the region's crowd, with too
  # many overseas to fit as edge markers beside it, asks for the grid (step 2).
  read -r _ shown _ group _ step _ doors < <(grep '^level ' "$log" | tr -d '\r')
  case $level in
    world) want="world true 0" ;;
    region) want="europe false 2" ;;
    home-world) want="world false 0" ;;
    home-grid | home-notice) want="europe false 2" ;;
  esac
  if [ "$shown $group $step" != "$want" ]; then
    echo "doorshots: $name: the page shows level $shown, group $group, step $step; wanted $want" >&2
    fail=1
  fi
  # The notice unfolded over the map hides the areas under it.
  if [ "$name" = home-notice ]; then
    read -r _ _ _ nw _ _ hidden < <(grep '^notice ' "$log" | tr -d '\r')
    if [ "${nw:-0}" -le 0 ] || [ "${hidden:-0}" -le 0 ]; then
      echo "doorshots: $name: the notice did not unfold over the map or hid nothing: $(grep '^notice ' "$log" | tr -d '\r')" >&2
      fail=1
    fi
  fi
  read -r _ x y w h < <(grep '^client ' "$log" | tr -d '\r')
  shot="$dest/$name.png"
  import -display ":$disp" -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot"
  kill "$wpid" 2>/dev/null || true
  wait "$wpid" 2>/dev/null || true
  wpid=""
  if probe=$(/usr/bin/python3 tools/uishot/probe.py "$shot" --theme light); then
    echo "doorshots: $name ($doors doors): $probe"
  else
    echo "doorshots: $name ($doors doors): $probe" >&2
    fail=1
  fi
done

# The keyboard's walk and a click on a door.
log="$dest/walk.log"
if ! timeout 90 wine "$exe" --walk >"$log" 2>&1 || ! grep -q '^click ' "$log"; then
  echo "doorshots: the walk did not finish:" >&2
  cat "$log" >&2
  exit 1
fi
tr -d '\r' <"$log" | sed -n 's/^tab //p' >"$dest/doors-tab.txt"
ref="$refs/doors-tab.txt"
if update "$ref"; then
  cp "$dest/doors-tab.txt" "$ref"
  echo "doorshots: the focus order ($(wc -l <"$ref") stops): reference written to $ref"
elif ! cmp -s "$ref" "$dest/doors-tab.txt"; then
  echo "doorshots: the focus order differs from $ref:" >&2
  diff "$ref" "$dest/doors-tab.txt" >&2 || true
  fail=1
else
  echo "doorshots: Tab walks the page in the recorded order ($(wc -l <"$ref") stops)"
fi
received=$(tr -d '\r' <"$log" | sed -n 's/^received //p')
want=$'server-select jp-1 выбор страны\nconnect  пользователь нажал кнопку'
if [ "$received" != "$want" ]; then
  echo "doorshots: the click on Japan's door: the service received:" >&2
  echo "${received:-(nothing)}" >&2
  fail=1
else
  echo "doorshots: the click on Japan's door reached the service: the choice, then the connect"
fi
exit $fail
