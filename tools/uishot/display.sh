# Sourced by the shot scripts: the tools a shot needs, a private Xvfb display and a Wine prefix
# set up for shots. The caller sets `tag` (its name in messages) and `dest` (its output folder).

# Ends the script as skipped when a tool is missing.
shot_tools() {
  local tool
  for tool in Xvfb import compare; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tag: $tool is missing (tools/setup.sh installs it); skipped"
      exit 0
    fi
  done
}

# shot_display FIRST LAST GEOMETRY: Xvfb on the first free display of FIRST..LAST; sets disp,
# xpid and DISPLAY. The caller's trap kills xpid.
shot_display() {
  local n
  disp=""
  for n in $(seq "$1" "$2"); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then disp=$n; break; fi
  done
  [ -n "$disp" ] || { echo "$tag: no free X display" >&2; exit 1; }
  Xvfb ":$disp" -screen 0 "$3" -nolisten tcp >"$dest/xvfb.log" 2>&1 &
  xpid=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$disp" ] && break; sleep 0.05; done
  [ -e "/tmp/.X11-unix/X$disp" ] || { echo "$tag: Xvfb did not start" >&2; kill "$xpid" 2>/dev/null; exit 1; }
  export DISPLAY=":$disp"
}

# Readies $WINEPREFIX for shots. A wineserver left by the test runs has a desktop with no
# display, which refuses every window: this run starts its own. Without a window manager Wine
# keeps the top of a captioned window for decorations nobody draws, which would hide our own
# caption; the prefix has no Segoe UI, which DirectWrite then cannot lay out. Both stay set for
# the prefix's later runs.
shot_prefix() {
  [ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  cat >"$dest/prefix.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"

[HKEY_CURRENT_USER\Control Panel\Desktop]
"LogPixels"=dword:00000060
REG
  wine reg import "$dest/prefix.reg" >/dev/null 2>&1 || true
}
