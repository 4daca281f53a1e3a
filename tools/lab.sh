#!/usr/bin/env bash
# Runs the lab: builds the host tree in Release (--asan: Debug with the sanitizers), then a
# client in a network namespace climbs every rung of the ladder through the portable boundary
# against real peers, proving traffic and timing each rung, and then the service itself runs
# there in console mode, driven over its control socket, its filters enforced by an nftables
# mirror, with the leak check and the bad inputs (tools/lab/run.sh, tools/lab/service.sh). As
# root; installs what it needs with apt-get. Every namespace, process and file of the run goes
# on any exit.
#   bash tools/lab.sh [--asan] [--seconds N] [--rungs a,b,...] [--short] [--bench N] [--failover]
#                     [--no-service] [--node wg|awg|ours] [--place-return] [--wine]
# --node: the node's device: wireguard-go (wg, the default), the protocol's reference daemon
# (awg) or our own device (ours), the last two with AmneziaWG parameters.
# --wine: instead, the Windows build's service under Wine (tools/lab/wine.sh): its
# sub-commands, and the lab's program on the real named pipe driven by the shipped one.
# Without it the app leg builds the Windows tree's app and the lab's bridge into out/windows
# for its Wine part (LAB_APP_WINE names another tree instead).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "lab: run me as root (network namespaces, TUN devices, apt-get)" >&2; exit 1; }
asan=0
wine=0
args=()
for a in "$@"; do
  case "$a" in
    --asan) asan=1 ;;
    --wine) wine=1 ;;
    *) args+=("$a") ;;
  esac
done
packages=(cmake ninja-build g++ lld pkg-config ccache googletest libgtest-dev libgmock-dev libbrotli-dev libre2-dev
  zlib1g-dev libboost1.74-dev libnghttp2-dev python3 python3-cryptography openssl iproute2 iputils-ping wireguard-go
  wireguard-tools iperf3 curl tcpdump nftables ca-certificates nginx-light libnginx-mod-stream dnsmasq-base golang-1.19-go golang-golang-x-crypto-dev
  golang-golang-x-net-dev golang-golang-x-sys-dev golang-github-pires-go-proxyproto-dev
  python3-cairo python3-gi-cairo gir1.2-pango-1.0 fonts-open-sans)
# The app leg (on unless --no-app, --no-service or --short) also runs the Windows program under
# Wine (tools/lab/appwine.sh) from a Windows tree this script builds, unless LAB_APP_WINE names one.
app_leg=1
for a in "${args[@]}"; do
  case "$a" in --no-app|--no-service) app_leg=0 ;; --short) [ "${LAB_APP:-0}" = 1 ] || app_leg=0 ;; esac
done
app_wine=0
if [ $wine = 1 ] || { [ $app_leg = 1 ] && [ -z "${LAB_APP_WINE:-}" ]; }; then
  app_wine=$((1 - wine))
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
  [ $wine = 1 ] || packages+=(xvfb imagemagick x11-utils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "lab: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

out=${OUT:-$PWD/out}
jobs=${NUMIR_JOBS:-$(nproc)}
# shellcheck source=ccache-env.sh
. tools/ccache-env.sh
# The Windows tree (Release, as tools/build.sh makes it) with the targets named.
windows_tree() {
  local deps tree=$out/windows
  deps=$(bash tools/deps/windows-deps.sh) || return 1
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DNUMIR_DEPS_PREFIX="$deps" -DOPENSSL_ROOT_DIR="$deps" "${launcher[@]}" >/dev/null || return 1
  echo "lab: building $tree (Windows: $*)"
  ninja -C "$tree" -j"$jobs" "$@" >"$tree/lab-build.log" 2>&1 || { tail -n 60 "$tree/lab-build.log"; return 1; }
}
if [ $wine = 1 ]; then
  windows_tree numir_windows_service numir_windows_service_lab || exit 1
  tree=$out/windows
  start=$SECONDS
  set +e
  bash tools/lab/wine.sh "$tree"
  rc=$?
  set -e
  echo "lab: the Wine leg took $((SECONDS - start)) s after the build"
  exit $rc
fi
openssl_host=$(bash tools/deps/host-deps.sh)
shared=${NUMIR_SHARED_DIR:-$(cd .. && pwd)/shared}
# The lab's program trusts the test control plane's signing keys in place of the release's, so
# the overlay and the notices it signs go through the product's own verification.
trust=(-DNUMIR_POLICY_TRUST_FILE="$PWD/tools/testcp/trust/policy.json" -DNUMIR_NOTICE_TRUST_FILE="$PWD/tools/testcp/trust/notice.json")
# Its document mirror is the lab's (tools/lab/app.sh serves the notice there); the doors stay
# the split policy's source, the mirror only their fallback.
trust+=(-DNUMIR_WEB_MIRROR_URLS=https://mirror.lab.test/m)
if [ $asan = 1 ]; then
  tree=$out/lab-asan
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUMIR_SANITIZE=ON \
    -DOPENSSL_ROOT_DIR="$openssl_host" -DNUMIR_SHARED_DIR="$shared" "${trust[@]}" "${launcher[@]}" >/dev/null
else
  tree=$out/lab
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DOPENSSL_ROOT_DIR="$openssl_host" -DNUMIR_SHARED_DIR="$shared" "${trust[@]}" "${launcher[@]}" >/dev/null
fi
# The app leg's Windows program and the lab's bridge build beside the host tree, at the lowest
# priority; the run waits for them.
if [ $app_wine = 1 ]; then
  mkdir -p "$out/windows"
  (renice -n 19 -p "$BASHPID" >/dev/null; windows_tree numir_app pipebridge winpoke) >"$out/windows-lab.log" 2>&1 &
  windows_pid=$!
  trap 'wait "$windows_pid" 2>/dev/null || true' EXIT
fi
echo "lab: building $tree"
ninja -C "$tree" -j"$jobs" labdrive relayserve xrayserve awgrun numir-windows-service leakclassify appdrive >"$tree/lab-build.log" 2>&1 || { tail -n 60 "$tree/lab-build.log"; exit 1; }
if [ $app_wine = 1 ]; then
  wait "$windows_pid" || { cat "$out/windows-lab.log"; echo "lab: the Windows tree for the app leg did not build"; exit 1; }
  trap - EXIT
  cat "$out/windows-lab.log"
  export LAB_APP_WINE=$out/windows
fi
# The obfuscated rung's peer: the protocol's reference daemon, built once (cached).
if bash tools/awgcheck/reference_peer.sh "$tree/lab-peers" "$shared" >"$tree/lab-peers.log" 2>&1; then
  export LAB_AWG_REFERENCE=$tree/lab-peers/amneziawg-go
else
  echo "lab: the reference daemon could not be built: $(tail -n 1 "$tree/lab-peers.log")"
fi
export NUMIR_SHARED_DIR=$shared
start=$SECONDS
set +e
bash tools/lab/run.sh "$tree" --bad "${args[@]}"
rc=$?
set -e
echo "lab: the run took $((SECONDS - start)) s after the build"
exit $rc
