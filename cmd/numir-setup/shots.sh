#!/usr/bin/env bash
# Smoke test of the wizard's real dialog window under Wine on a private Xvfb display: every
# sample page at 680 × 452 and × 400, then a hovered button, focus rings after Tab and the
# greyed close button. Each shot must show a drawn window whose surface is of its theme and
# whose buttons' labels stand out of their fill (tools/uishot/probe.py). The pixels of the
# design are checked on the reference renderer's pictures instead (CTest setup/Pictures):
# Wine's Direct2D gets gradients, layers and dashes wrong (tools/uishot/README.md).
# Shots go to out/windows/setupshots/.
# SHOTS_SET=ci takes CI's smaller set (tools/test.sh); SHOTS_ONLY=<pattern> takes the shots
# whose name matches. The prefix is set up as tools/uishot/uishot.sh does.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/cmd/numir-setup/numir_setup_shot.exe"
dest="$out/windows/setupshots"
tag=setupshots
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "setupshots: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 161 230 800x600x24
wpid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
export WINEPREFIX=${WINEPREFIX:-$out/windows/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix

pages=(welcome welcome-declined welcome-nospace installing updating done done-later updated same upgrade newer
  failed-install failed-payload failed-restored failed-unrestored unsupported uninstall uninstall-declined
  uninstalling uninstalled uninstalled-purge uninstall-failed uninstall-failed-stuck)
shots=()
if [ "${SHOTS_SET:-all}" = ci ]; then
  # CI's set: each page once in English at the full height, in Russian the pages whose texts
  # run longest or change the layout most, then the pointer, the keyboard and the close button.
  for page in "${pages[@]}"; do shots+=("$page en dark 452"); done
  for page in welcome-nospace installing done-later failed-install uninstall uninstall-failed-stuck; do
    shots+=("$page ru light 452")
  done
else
  # Every page in English and dark at both heights and in Russian and light at the full one (the
  # host suites hold every language, theme and height as display lists).
  for page in "${pages[@]}"; do
    shots+=("$page en dark 452" "$page en dark 400" "$page ru light 452")
  done
  shots+=("welcome ru dark 400")
fi
# The pointer moves last: the shots before it must not depend on where it rests.
shots+=("same en light 452 tab=2" "uninstalling en dark 452 closeoff" "welcome en dark 452 hover=Install")

# One Wine process shows the shots in turn: it reports each drawn page and waits for "next".
coproc SHOT { exec wine "$exe" --batch 2>"$dest/batch.err"; }
wpid=$SHOT_PID
fail=0
compares=()
cpids=()
for spec in "${shots[@]}"; do
  read -r -a args <<<"$spec"
  name=$(echo "$spec" | tr ' =' '--')
  if [ -n "${SHOTS_ONLY:-}" ] && ! [[ "$name" == *${SHOTS_ONLY}* ]]; then continue; fi
  echo "$spec" >&"${SHOT[1]}"
  client="" branch=""
  labels=()
  while IFS= read -r -t 60 line <&"${SHOT[0]}"; do
    line=${line%$'\r'}
    case "$line" in
      button\ *) read -r _ bx by bw bh bname <<<"$line"; labels+=(--label "$bx,$by,$bw,$bh,$bname") ;;
      client\ *) client=$line ;;
      branch\ *) branch=$line; break ;;
      failed) break ;;
    esac
  done
  if [ -z "$branch" ] || [ -z "$client" ]; then
    echo "setupshots: $name: the program did not report its window" >&2
    cat "$dest/batch.err" >&2 || true
    exit 1
  fi
  read -r _ x y w h <<<"$client"
  shot="$dest/$name.png"
  import -display ":$disp" -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot"
  echo next >&"${SHOT[1]}"
  # Probed beside the next shots.
  (/usr/bin/python3 tools/uishot/probe.py "$shot" --theme "${args[2]}" "${labels[@]}" >"$dest/$name.probe" 2>&1 || true) &
  cpids+=($!)
  compares+=("$name")
done
eval "exec ${SHOT[1]}>&-"
wait "$wpid" 2>/dev/null || true
wpid=""
for p in "${cpids[@]}"; do wait "$p" || true; done
for name in "${compares[@]}"; do
  if grep -q ': painted' "$dest/$name.probe"; then
    echo "setupshots: $(cat "$dest/$name.probe")"
  else
    echo "setupshots: $(cat "$dest/$name.probe")" >&2
    fail=1
  fi
done
exit $fail
