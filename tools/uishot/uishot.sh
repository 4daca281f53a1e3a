#!/usr/bin/env bash
# Photographs the toolkit's fixed scene under Wine on a private Xvfb display, once with
# Direct2D and once forced to GDI, and a chrome window with a hot and a pressed caption button
# at 96 DPI and a hot one at 144 DPI (the prefix's LogPixels); each shot must show a drawn
# window with a dark surface (tools/uishot/probe.py; README.md says why nothing is compared
# with a stored picture).
# A scene of paths, layers, gradients and cached pictures is shot after its target was lost
# once. Before the shots it checks the real message loop, a real chrome window, a real window's
# automation tree, the drawn tray
# icons (their digests against tools/uishot/testdata/tray-digests.txt) and hover pictures and
# a popup menu between real areas.
# Shots go to out/windows/uishot/. UISHOT_UPDATE=1 rewrites the tray icons' digests.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_uishot.exe"
refs=tools/uishot/testdata
dest="$out/windows/uishot"
tag=uishot
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "uishot: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 91 160 640x480x24
wpid=""
dpi_raised=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  [ -n "$dpi_raised" ] && wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
# A crash ends the program instead of waiting in the debugger.
export WINEPREFIX=${WINEPREFIX:-$out/windows/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix

fail=0
# The real message loop first: posted closures, a refused close, Run off its thread.
if timeout 60 wine "$exe" --loop >"$dest/loop.log" 2>&1 && grep -q '^loop ok' "$dest/loop.log"; then
  echo "uishot: the window's message loop works"
else
  echo "uishot: the window's message loop failed:" >&2
  cat "$dest/loop.log" >&2
  fail=1
fi
if timeout 90 wine "$exe" --chrome >"$dest/chrome.log" 2>&1 && grep -q '^chrome ok' "$dest/chrome.log"; then
  echo "uishot: the chrome window works:"
  grep '^chrome: ' "$dest/chrome.log" | tr -d '\r' | sed 's/^/  /'
else
  echo "uishot: the chrome window failed:" >&2
  cat "$dest/chrome.log" >&2
  fail=1
fi
# The automation tree of a real window: the root answered, read by Wine's client calls and
# through the provider; what Wine lacks is printed as a gap.
if timeout 60 wine "$exe" --uia >"$dest/uia.log" 2>&1 && grep -q '^uia ok' "$dest/uia.log"; then
  echo "uishot: the automation tree works:"
  grep '^uia: ' "$dest/uia.log" | tr -d '\r' | sed 's/^/  /'
else
  echo "uishot: the automation tree failed:" >&2
  cat "$dest/uia.log" >&2
  fail=1
fi
for check in tray hover; do
  if timeout 90 wine "$exe" --$check >"$dest/$check.log" 2>&1 && grep -q "^$check ok" "$dest/$check.log"; then
    echo "uishot: the $check check works:"
  else
    echo "uishot: the $check check failed:" >&2
    fail=1
  fi
  grep "^$check" "$dest/$check.log" | tr -d '\r' | sed 's/^/  /'
done
# The drawn tray icons' pixels against the committed digests.
if [ -f "$dest/tray.log" ]; then
  grep '^tray [0-9]' "$dest/tray.log" | tr -d '\r' | awk '{print $1, $2, $3, $4}' >"$dest/tray-digests.txt"
  if [ "${UISHOT_UPDATE:-}" = 1 ] || [ ! -f "$refs/tray-digests.txt" ]; then
    cp "$dest/tray-digests.txt" "$refs/tray-digests.txt"
    echo "uishot: tray icon digests written"
  elif ! diff -u "$refs/tray-digests.txt" "$dest/tray-digests.txt" >&2; then
    echo "uishot: the tray icons' pixels differ from the committed ones" >&2
    fail=1
  fi
fi
dpi() {
  wineserver -w 2>/dev/null || true
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1 || true
  if [ "$1" = 96 ]; then dpi_raised=""; else dpi_raised=1; fi
}
for variant in d2d gdi layers caption-hot caption-pressed caption-hot-144; do
  args=()
  case "$variant" in
    layers) args=(--layers) ;;
    gdi) args=(--gdi) ;;
    caption-hot) args=(--caption hot) ;;
    caption-pressed) args=(--caption pressed) ;;
    caption-hot-144) dpi 144; args=(--caption hot) ;;
  esac
  log="$dest/$variant.log"
  wine "$exe" "${args[@]}" >"$log" 2>&1 &
  wpid=$!
  for _ in $(seq 600); do grep -q '^branch ' "$log" && break; sleep 0.05; done
  if ! grep -q '^branch ' "$log"; then
    echo "uishot: $variant: the program did not report its window" >&2
    cat "$log" >&2
    exit 1
  fi
  # The program's lines end in CR LF.
  read -r _ x y w h < <(grep '^client ' "$log" | tr -d '\r')
  branch=$(awk '/^branch /{print $2}' "$log" | tr -d '\r')
  shot="$dest/$variant.png"
  import -display ":$disp" -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot"
  kill "$wpid" 2>/dev/null || true
  wait "$wpid" 2>/dev/null || true
  wpid=""
  [ "$variant" = caption-hot-144 ] && dpi 96
  echo "uishot: $variant run: client $x $y $w $h, drawn with $branch; $(grep '^adapter ' "$log" | tr -d '\r')"
  [ "$variant" = layers ] && grep '^target ' "$log" | tr -d '\r' | sed 's/^/  /'
  if [ "$variant" = layers ] && ! grep -q '^target before 1, lost 1, again 1' "$log"; then
    echo "uishot: layers: the lost target was not made again" >&2
    fail=1
  fi
  if [ "$variant" = d2d ] && [ "$branch" != d2d ]; then
    echo "uishot: Wine could not begin Direct2D here; this run drew with GDI"
  fi
  # The fixed scene and the chrome window are dark.
  if probe=$(/usr/bin/python3 tools/uishot/probe.py "$shot" --theme dark); then
    echo "uishot: $probe"
  else
    echo "uishot: $probe" >&2
    fail=1
  fi
done
exit $fail
