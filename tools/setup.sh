#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine (run as root).
set -euo pipefail
packages=(
  cmake ninja-build g++ lld pkg-config dpkg-dev ccache
  libssl-dev libbrotli-dev libre2-dev zlib1g-dev libz-mingw-w64-dev googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix wine wine64 osslsigncode
  clang-16 libclang-rt-16-dev
  python3 python3-cryptography python3-six unicode-data iso-codes
  openssl gnutls-bin tshark
  wireguard-go wireguard-tools iproute2 iperf3 iputils-ping curl tcpdump nftables ca-certificates
  python3-scapy python3-dnspython dnsmasq-base
  libboost1.74-dev nginx-light
  v2ray golang-1.19-go golang-golang-x-crypto-dev golang-golang-x-net-dev golang-golang-x-sys-dev golang-github-pires-go-proxyproto-dev
  libnginx-mod-stream libnghttp2-dev
  xvfb imagemagick x11-apps python3-cairo gir1.2-pango-1.0 fonts-open-sans python3-gi-cairo
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
