#!/usr/bin/env bash
# Presses the desktop app's power button under Wine on a private Xvfb display: the real
# program's window over a scripted service on its own pipe, off. A mouse click (SendInput, else
# posted mouse messages) and then Enter on the button focused with Tab (SendInput, else a
# posted key) must each reach the service as "connect" with the user's reason, and each time
# the page must be rebuilt (a new button area, "Cancel" while connecting, the off label after
# the reset). After Enter the keyboard focus must be back on the new power button; after the
# click there is none, as pointing at a clickable area clears it. The log says which way of
# input reached the window. Run by hand (about half a minute); the log goes to
# out/windows/clickshots/.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_clickshot.exe"
dest="$out/windows/clickshots"
tag=clickshots
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "clickshots: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 291 350 1280x800x24
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
export WINEPREFIX=${WINEPREFIX:-$out/windows/wineprefix-app} WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix

log="$dest/click.log"
if ! timeout 90 wine "$exe" >"$log" 2>&1 || ! grep -q '^done' "$log"; then
  echo "clickshots: the program did not finish:" >&2
  cat "$log" >&2
  exit 1
fi
lines=$(tr -d '\r' <"$log")
# The lines of one press, from its "press" line to the next press or the end.
press() { sed -n "/^press $1 /,/^\(press\|done\)/p" <<<"$lines" | grep -v '^done'; }
fail=0
declare -A focus=([mouse]='(none)' [enter]=Cancel)
for what in mouse enter; do
  got=$(press "$what")
  via=$(sed -n "s/^press $what //p" <<<"$got")
  want=$'received connect пользователь нажал кнопку\nrebuilt yes Cancel\nfocus '"${focus[$what]}"
  body=$(grep -v '^press ' <<<"$got" || true)
  if [ -z "$via" ] || [[ "$via" == none* ]] || [ "$body" != "$want" ]; then
    echo "clickshots: $what (${via:-no press}): wanted" >&2
    echo "$want" >&2
    echo "got:" >&2
    echo "${body:-(nothing)}" >&2
    fail=1
  else
    echo "clickshots: $what through $via: \"connect\" reached the service, the page rebuilt, focus ${focus[$what]}"
  fi
done
exit $fail
