#!/usr/bin/env bash
# Photographs the app's home scene under Wine on a private Xvfb display at fixed instants of a
# hand-set clock (connecting, connected after the hand-over, off after connected), in both
# themes, through Direct2D and forced GDI. Each instant is shot twice: as the animation's own
# frames painted it (through their moving rectangles) and after a whole-window paint; the two
# match (at most 20 pixels may differ by more than 6 %), and the whole paint must match its
# reference in tools/uishot/testdata/scene/ (under 0.05 % of the pixels: the comet moves by
# more than that between neighbouring instants). Shots, difference images and logs go
# to out/windows/sceneshots/; UISHOT_UPDATE=1 rewrites the references. Run by hand.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_sceneshot.exe"
refs=tools/uishot/testdata/scene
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

update() { [ "${UISHOT_UPDATE:-}" = 1 ] || [ ! -f "$1" ]; }
# differs A B DIFF: the count of pixels that differ by more than 6 %.
differs() { compare -metric AE -fuzz 6% "$1" "$2" "$3" 2>&1 >/dev/null || true; }
# within COUNT TOTAL: under 0.05 %.
within() { [[ "$1" =~ ^[0-9]+$ ]] && [ $(($1 * 10000)) -lt $(($2 * 5)) ]; }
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
      ref="$refs/$run-$name.png"
      if update "$ref"; then
        mkdir -p "$refs"
        cp "$full" "$ref"
        echo "sceneshots: $run $name: reference written"
        continue
      fi
      r=$(differs "$ref" "$full" "$dest/$run-$name-diff.png")
      if ! within "$r" "$total"; then
        echo "sceneshots: $run $name: $r of $total pixels differ from $ref" >&2
        fail=1
      else
        echo "sceneshots: $run $name: $r pixels differ from the reference, the frame's paint $d"
      fi
    done
  done
done
exit $fail
