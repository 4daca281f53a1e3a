#!/usr/bin/env bash
# Fetches Debian 13's wireguard-go binary package into tools/awgbench/.wireguard-go (for
# bench.sh; not installed). A trixie source entry is added only for the download, and the
# pin in /etc/apt/preferences.d keeps anything from being installed from it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=$here/.wireguard-go
[ -x "$dest/usr/bin/wireguard-go" ] && { echo "$dest/usr/bin/wireguard-go"; exit 0; }
pin=/etc/apt/preferences.d/numir-bench-trixie
src=/etc/apt/sources.list.d/numir-bench-trixie.sources
if ! grep -qs "n=trixie" /etc/apt/preferences.d/*; then
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: -1\n' > "$pin"
fi
cat > "$src" <<SRC
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
trap 'rm -f "$src"' EXIT
apt-get -o DPkg::Lock::Timeout=900 update -o Dir::Etc::sourcelist="$src" -o Dir::Etc::sourceparts=- \
  -o APT::Get::List-Cleanup=0 >&2
tmp=$(mktemp -d)
(cd "$tmp" && apt-get download wireguard-go/trixie >&2)
mkdir -p "$dest"
dpkg-deb -x "$tmp"/wireguard-go_*.deb "$dest"
rm -rf "$tmp"
echo "$dest/usr/bin/wireguard-go"
