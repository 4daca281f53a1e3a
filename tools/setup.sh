#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine (run as root).
#   tools/setup.sh           everything
#   tools/setup.sh --build   only what the two builds and their dependencies need (tools/build.sh
#                            installs the rest beside the compiles: the suites' peers, Wine, the
#                            fuzz compiler and the screenshot tools are most of the download)
set -euo pipefail
# A configure step looks for python3 and osslsigncode and builds otherwise: they come first.
build_packages=(
  cmake ninja-build g++ lld pkg-config dpkg-dev ccache
  libssl-dev libbrotli-dev libre2-dev zlib1g-dev libz-mingw-w64-dev googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix osslsigncode
  python3 python3-cryptography python3-six unicode-data iso-codes
  libboost1.74-dev libnghttp2-dev ca-certificates
)
test_packages=(
  wine wine64
  clang-16 libclang-rt-16-dev
  openssl gnutls-bin tshark
  wireguard-go wireguard-tools iproute2 iperf3 iputils-ping curl tcpdump nftables
  python3-scapy python3-dnspython dnsmasq-base
  nginx-light
  v2ray golang-1.19-go golang-golang-x-crypto-dev golang-golang-x-net-dev golang-golang-x-sys-dev golang-github-pires-go-proxyproto-dev
  libnginx-mod-stream
  xvfb imagemagick x11-apps python3-cairo gir1.2-pango-1.0 fonts-open-sans python3-gi-cairo
)
packages=("${build_packages[@]}")
[ "${1:-}" = --build ] || packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The package lists are read once per machine run: a later call (the rest, after --build)
  # uses those of the first unless they are older than an hour.
  lists=/var/lib/apt/lists
  if [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -mmin -60 -print -quit 2>/dev/null)" ]; then
    apt-get update -qq
  fi
  # No cache file written: the dependency builds may update the lists (source entries) while
  # this runs beside them.
  apt-get install -y -qq --no-install-recommends -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    "${missing[@]}" >/dev/null
fi
