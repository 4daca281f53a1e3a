#!/usr/bin/env bash
# Builds the reference AmneziaWG daemon (the shared amneziawg-go test peer, with its own
# build.sh) for the namespace tests against it:
#   reference_peer.sh OUT_DIR SHARED_DIR
# gives OUT_DIR/amneziawg-go and OUT_DIR/status: "ok", or "skip: <reason>". Where the machine
# cannot build it (not root, no peer source, no Debian mirror reachable) it exits 77, which
# the test runner reports as a skip; the tests then skip with the reason. Any other build
# failure exits 1.
set -u
out=${1:?output directory}
shared=${2:?shared directory}
mkdir -p "$out" || exit 1
status=$out/status
rm -f "$status" "$out/amneziawg-go"

skip() {
  echo "skip: $*" >"$status"
  echo "SKIP: $*"
  exit 77
}

build=$shared/peers/amneziawg-go/build.sh
[ -f "$build" ] || skip "no reference daemon source: $build is missing"
[ "$(id -u)" = 0 ] || skip "building and running the reference daemon needs root"
command -v apt-get >/dev/null || skip "apt-get is missing (the reference daemon's toolchain comes from Debian)"

# The peer's build reads the mirror from the deb822 debian.sources alone (and ends without a word
# when it is missing); a machine made by debootstrap names it in the one-line sources.list.
if [ -z "${AWGGO_MIRROR:-}" ] && [ ! -f /etc/apt/sources.list.d/debian.sources ]; then
  AWGGO_MIRROR=$(sed -n 's|^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*/debian\)/\?[[:space:]].*|\2|p' \
    /etc/apt/sources.list 2>/dev/null | head -n 1)
  [ -n "$AWGGO_MIRROR" ] || skip "no Debian mirror named in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
  export AWGGO_MIRROR
fi

log=$out/build.log
start=$SECONDS
if bash "$build" "$out" >"$log" 2>&1; then
  [ -x "$out/amneziawg-go" ] || { echo "FAIL: build.sh left no $out/amneziawg-go"; cat "$log"; exit 1; }
  echo ok >"$status"
  echo "built $out/amneziawg-go in $((SECONDS - start)) s"
  exit 0
fi
why=$(grep -m 1 'build.sh: error:' "$log" || tail -n 1 "$log")
[ -n "$why" ] || why="it ended without a word (exit status only)"
case "$why" in
  # The toolchain is downloaded from a Debian mirror: without one (or without a network) the
  # machine cannot host these tests.
  *"apt-get update"*|*"apt-get download"*|*"no Debian mirror"*) skip "the reference daemon could not be fetched: $why" ;;
esac
echo "FAIL: the reference daemon did not build: $why"
cat "$log"
exit 1
