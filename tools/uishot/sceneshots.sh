#!/usr/bin/env bash
# Photographs the app's home scene under Wine on a private Xvfb display at fixed instants of a
# hand-set clock (connecting, connected after the hand-over, off after connected), in both
# themes, through Direct2D and forced GDI. Each instant is shot twice: as the animation's own
# frames painted it (through their moving rectangles) and after a whole-window paint; the two
# match (at most 20 pixels may differ by more than 6 %), and the whole paint is probed: drawn,
# and of its theme where Wine's Direct2D does not flood it (tools/uishot/probe.py; README.md).
# Shots, difference images and logs go to out/windows/sceneshots/. Run by hand.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_sceneshot.exe"
dest="$out/windows/sceneshots"
tag=sceneshots
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "sceneshots: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 291 350 1280x800x24
wpid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
export WINEPREFIX=${WINEPREFIX:-$out/windows/wineprefix-app} WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix

# differs A B DIFF: the count of pixels that differ by more than 6 %.
differs() { compare -metric AE -fuzz 6% "$1" "$2" "$3" 2>&1 >/dev/null || true; }
# same COUNT: at most 20 pixels.
same() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -le 20 ]; }

fail=0
for branch in d2d gdi; do
  for theme in light dark; do
    run="$branch-$theme"
    log="$dest/$run.log"
    acks="$dest/acks-$run"
    rm -rf "$acks" "$dest/$run"-*.png
    mkdir -p "$acks"
    : >"$log"
    flag=""
    [ "$branch" = gdi ] && flag=--gdi
    wine "$exe" "$theme" "$(winepath -w "$acks")" $flag >"$log" 2>&1 &
    wpid=$!
    n=0
    x="" y="" w="" h=""
    for _ in $(seq 3000); do
      lines=$(tr -d '\r' <"$log")
      if [ -z "$w" ] && grep -q '^client ' <<<"$lines"; then
        read -r _ x y w h < <(grep '^client ' <<<"$lines")
      fi
      # The next "frame" or "full" line not yet photographed.
      next=$(grep -E '^(frame|full) ' <<<"$lines" | sed -n "$((n + 1))p" || true)
      if [ -n "$next" ]; then
        read -r what name <<<"$next"
        import -display ":$disp" -window root -crop "${w}x${h}+${x}+${y}" +repage "$dest/$run-$name-$what.png"
        n=$((n + 1))
        : >"$acks/ack-$n"
        continue
      fi
      grep -q '^done' <<<"$lines" && break
      kill -0 "$wpid" 2>/dev/null || break
      sleep 0.05
    done
    wait "$wpid" 2>/dev/null || true
    wpid=""
    if ! grep -q '^done' "$log" || grep -q '^error' "$log"; then
      echo "sceneshots: $run: the walk did not finish cleanly:" >&2
      cat "$log" >&2
      fail=1
    fi
    shown=$(tr -d '\r' <"$log" | sed -n 's/^branch //p' || true)
    if [ "$shown" != "$branch" ]; then
      echo "sceneshots: $run: the window painted through $shown" >&2
      fail=1
    fi
    tr -d '\r' <"$log" | grep '^handover ' | sed "s/^/sceneshots: $run: /" || true
    total=$((w * h))
    for full in "$dest/$run"-*-full.png; do
      [ -e "$full" ] || continue
      name=${full##*/$run-}
      name=${name%-full.png}
      frame="$dest/$run-$name-frame.png"
      d=$(differs "$full" "$frame" "$dest/$run-$name-frame-diff.png")
      if ! same "$d"; then
        echo "sceneshots: $run $name: the frame's paint and the whole paint differ in $d pixels" >&2
        fail=1
      fi
      pt=any
      [ "$branch" = gdi ] || [ "$theme" = light ] && pt=$theme
      if probe=$(/usr/bin/python3 tools/uishot/probe.py "$full" --theme "$pt"); then
        echo "sceneshots: $run $name: the frame's paint differs from the whole in $d pixels; $probe"
      else
        echo "sceneshots: $run $name: $probe" >&2
        fail=1
      fi
    done
  done
done
exit $fail
