#!/usr/bin/env bash
# Photographs the desktop app's help and settings screens under Wine on a private Xvfb
# display: the real program's window, art and DirectWrite, a stand-in service answering on the
# program's own named pipe, each screen reached with posted clicks on its tab (and, for the
# advanced settings and the help article, on its row). Help, its first article, settings and
# the advanced settings, in the light theme in English
# and in the dark theme in Russian, each probed: a drawn window with the surface of its theme
# (tools/uishot/probe.py; README.md).
# Then a support report fetched over that pipe: saved, then sent, into the prefix's Documents
# (a folder of its own there, not the home the prefix links it to), the e-mail draft caught by
# the prefix's mailto: handler, all checked by tools/reportcheck.py against the service's log.
# Run by hand; shots and logs go to out/windows/pageshots/.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${OUT:-$PWD/out}
exe="$out/windows/tools/uishot/numir_pageshot.exe"
dest="$out/windows/pageshots"
tag=pageshots
. tools/uishot/display.sh
shot_tools
[ -f "$exe" ] || { echo "pageshots: $exe is not built" >&2; exit 1; }
mkdir -p "$dest"

shot_display 291 350 1280x800x24
wpid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
# The app shots' own prefix, so that the app's settings and tray never meet the test runs'.
export WINEPREFIX=${PAGESHOTS_PREFIX:-$out/windows/wineprefix-app} WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
shot_prefix
# The prefix has no Consolas either, so DirectWrite paints no monospaced text (the computer ID
# on the advanced settings); it stays set for the prefix's later runs, as the others do.
cat >"$dest/mono.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Consolas"="DejaVu Sans Mono"
REG
wine reg import "$dest/mono.reg" >/dev/null 2>&1 || true

# Waits for a line of the program's log; its lines end in CR LF.
await() {
  for _ in $(seq 600); do grep -q "^$2" "$1" && return 0; sleep 0.05; done
  return 1
}

# The screen each walk must reach: help 1, an article 4, settings 2 (the settings page keeps
# its sub-page itself; the program checks the area that marks it).
declare -A want=([help]=1 [article]=4 [settings]=2 [advanced]=2)

fail=0
for variant in light-en dark-ru; do
  theme=${variant%-*} lang=${variant#*-}
  for screen in help article settings advanced; do
    name="$screen-$variant"
    log="$dest/$name.log"
    wine "$exe" "$screen" "$theme" "$lang" >"$log" 2>&1 &
    wpid=$!
    if ! await "$log" 'branch '; then
      echo "pageshots: $name: the program did not report its window" >&2
      cat "$log" >&2
      exit 1
    fi
    if tr -d '\r' <"$log" | grep -q ' missing$'; then
      echo "pageshots: $name: $(tr -d '\r' <"$log" | grep ' missing$'): no such area on the page" >&2
      fail=1
    fi
    if tr -d '\r' <"$log" | grep -q '^shows .* no$'; then
      echo "pageshots: $name: the page lacks the area that marks it: $(tr -d '\r' <"$log" | grep '^shows ')" >&2
      fail=1
    fi
    read -r _ shown < <(grep '^screen ' "$log" | tr -d '\r')
    if [ "$shown" != "${want[$screen]}" ]; then
      echo "pageshots: $name: the clicks reached screen $shown, wanted ${want[$screen]}" >&2
      fail=1
    fi
    read -r _ x y w h < <(grep '^client ' "$log" | tr -d '\r')
    read -r _ branch < <(grep '^branch ' "$log" | tr -d '\r')
    shot="$dest/$name.png"
    import -display ":$disp" -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot"
    kill "$wpid" 2>/dev/null || true
    wait "$wpid" 2>/dev/null || true
    wpid=""
    if probe=$(/usr/bin/python3 tools/uishot/probe.py "$shot" --theme "$theme"); then
      echo "pageshots: $name ($branch): $probe"
    else
      echo "pageshots: $name ($branch): $probe" >&2
      fail=1
    fi
  done
done

# The support report over the real pipe.
docs="$WINEPREFIX/drive_c/users/$(id -un)/Documents"
if [ -L "$docs" ]; then rm "$docs"; fi
mkdir -p "$docs"
rm -f "$docs"/NUMIR\ report\ *.txt "$docs"/NUMIR\ connection\ log\ *.json "$dest/urls.txt"
wine reg add 'HKCR\mailto\shell\open\command' /ve /f \
  /d "\"$(winepath -w "$exe")\" --url \"$(winepath -w "$dest/urls.txt")\" \"%1\"" >/dev/null 2>&1
log="$dest/report.log"
if ! timeout 150 wine "$exe" report light en >"$log" 2>&1 || ! grep -q '^sent yes' "$log"; then
  echo "pageshots: the report was not saved and sent:" >&2
  cat "$log" >&2
  exit 1
fi
read -r _ size sha < <(grep '^export ' "$log" | tr -d '\r')
# The handler runs on its own once the app has opened the draft.
for _ in $(seq 200); do [ -s "$dest/urls.txt" ] && break; sleep 0.05; done
if python3 tools/reportcheck.py "$docs" --size "$size" --sha256 "$sha" --urls "$dest/urls.txt"; then
  echo "pageshots: the report and its $size-byte log (chunks asked: $(tr -d '\r' <"$log" | sed -n 's/^asked //p' | tr '\n' ' '| sed 's/ $//')) pass the check"
else
  echo "pageshots: the report in $docs fails the check (addresses in $dest/urls.txt)" >&2
  fail=1
fi
exit $fail
