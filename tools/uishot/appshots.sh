#!/usr/bin/env bash
# Photographs the desktop app's home page under Wine on a private Xvfb display: the real
# program's window and page wiring over a fixed status, one shot per home kind (off,
# connected, connecting, held, no service, update required) in each theme and language, at the
# window's first size and at its smallest (KIND-THEME-LANG.png and KIND-THEME-LANG-880x464.png),
# each probed (tools/uishot/probe.py: drawn, the surface of its theme; README.md says what
# Wine's Direct2D gets wrong, so what is not probed). APPSHOTS_ONLY="light-en dark-ru" narrows
# the pairs. APPSHOTS_GDI=1 paints without Direct2D instead (gdi-*.png). Then it
# counts the frames of the moving connected home, shown and minimised, and of its first calm
# breath (15 a second for 2.4 s) after a rest with none.
# Run by hand (about five minutes on two cores, over CI's budget for a step); shots go to
# out/windows/appshots/.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_appshot.exe"
dest="$out/windows/appshots"
tag=appshots
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "appshots: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 161 220 1280x800x24
wpid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
# A prefix of its own, so that the app's settings and tray never meet the test runs'.
export WINEPREFIX=${APPSHOTS_PREFIX:-$out/windows/wineprefix-app} WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix

# Waits for the program's window report in its log; the program's lines end in CR LF.
await() {
  for _ in $(seq 600); do grep -q "^$2" "$1" && return 0; sleep 0.05; done
  return 1
}

# The client sizes shot and the window placements that give them: Wine keeps 8 × 4 pixels of
# the placement for a frame nobody draws.
sizes=("960x640 960x640" "880x464 888x468")
fail=0
for variant in ${APPSHOTS_ONLY:-light-en light-ru dark-en dark-ru}; do
  theme=${variant%-*} lang=${variant#*-}
  for size in "${sizes[@]}"; do
    read -r logical placed <<<"$size"
    suffix=""
    [ "$logical" = 960x640 ] || suffix="-$logical"
    for kind in off connected connecting held noservice update; do
      name="$kind-$variant$suffix"
      gdi=""
      [ "${APPSHOTS_GDI:-}" = 1 ] && name="gdi-$name" gdi=--gdi
      log="$dest/$name.log"
      wine "$exe" "$kind" "$theme" "$lang" "$placed" $gdi >"$log" 2>&1 &
      wpid=$!
      if ! await "$log" 'branch '; then
        echo "appshots: $name: the program did not report its window" >&2
        cat "$log" >&2
        exit 1
      fi
      read -r _ x y w h < <(grep '^client ' "$log" | tr -d '\r')
      shot="$dest/$name.png"
      import -display ":$disp" -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot"
      kill "$wpid" 2>/dev/null || true
      wait "$wpid" 2>/dev/null || true
      wpid=""
      # Wine's Direct2D floods the dark home (its glow's gradient stops taken as premultiplied)
      # and leaves the main button blank: the theme is probed on the GDI shots and on the
      # light ones, a drawn window on every one.
      pt=any
      [ -n "$gdi" ] || [ "$theme" = light ] && pt=$theme
      if probe=$(/usr/bin/python3 tools/uishot/probe.py "$shot" --theme "$pt"); then
        echo "appshots: $probe"
      else
        echo "appshots: $probe" >&2
        fail=1
      fi
    done
  done
done

[ "${APPSHOTS_GDI:-}" = 1 ] && exit $fail
# The connected home moves: frames while shown, none while minimised.
log="$dest/frames.log"
if timeout 60 wine "$exe" --frames >"$log" 2>&1 && grep -q '^frames ' "$log"; then
  read -r _ _ shown _ minimised < <(grep '^frames ' "$log" | tr -d '\r')
  echo "appshots: the moving connected home drew $shown frames in a second shown, $minimised minimised"
  if [ "$shown" -lt 10 ] || [ "$minimised" -gt 1 ]; then
    echo "appshots: frames: expected at least 10 shown and at most 1 minimised" >&2
    fail=1
  fi
else
  echo "appshots: the frame count failed:" >&2
  cat "$log" >&2
  fail=1
fi
# The first breath: the app's clock moved on at its ticks to the rest, then to the breath.
log="$dest/breath.log"
if timeout 120 wine "$exe" --breath >"$log" 2>&1 && grep -q '^breath ' "$log"; then
  read -r _ _ rest _ breath < <(grep '^breath ' "$log" | tr -d '\r')
  echo "appshots: the connected home drew $rest frames in 1.5 s at rest, $breath in the 8 s around its first breath"
  if [ "$rest" -gt 1 ] || [ "$breath" -lt 24 ] || [ "$breath" -gt 48 ]; then
    echo "appshots: breath: expected at most 1 at rest and 36 (24 to 48) for the breath" >&2
    fail=1
  fi
else
  echo "appshots: the breath count failed:" >&2
  cat "$log" >&2
  fail=1
fi
exit $fail
