# Sourced: waits for the Windows side that tools/build.sh started, shows its output, and
# fails when it failed.
wait_windows_side() {  # out
  local out=$1 rc
  flock "$out/windows-side.lock" true
  rc=$(cat "$out/windows-side.rc" 2>/dev/null || echo 1)
  cat "$out/windows-side.log"
  [ "$rc" = 0 ] || { echo "build: the Windows side failed ($rc)"; return 1; }
}

# Waits for the rest of tools/setup.sh, which tools/build.sh runs beside the compiles, and fails
# when it failed. Nothing to wait for where the setup was skipped.
wait_setup_rest() {  # out
  local out=$1 rc
  [ -f "$out/setup-rest.lock" ] || return 0
  flock "$out/setup-rest.lock" true
  rc=$(cat "$out/setup-rest.rc" 2>/dev/null || echo 1)
  [ "$rc" = 0 ] || { cat "$out/setup-rest.log"; echo "setup: installing the suites' packages failed ($rc)"; return 1; }
  cat "$out/setup-rest.log"
}
