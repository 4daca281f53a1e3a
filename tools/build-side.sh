# Sourced: waits for the Windows side that tools/build.sh started, shows its output, and
# fails when it failed.
wait_windows_side() {  # out
  local out=$1 rc
  flock "$out/windows-side.lock" true
  rc=$(cat "$out/windows-side.rc" 2>/dev/null || echo 1)
  cat "$out/windows-side.log"
  [ "$rc" = 0 ] || { echo "build: the Windows side failed ($rc)"; return 1; }
}
