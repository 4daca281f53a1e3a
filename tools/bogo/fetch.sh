#!/usr/bin/env bash
# Downloads BoringSSL's TLS test runner (src/ssl/test/runner, Go) from Debian 13's source
# package android-platform-external-boringssl into $NUMIR_DEPS_CACHE/bogo (not committed)
# and prints the runner's directory.
#
# As for OpenSSL 3.5 (tools/deps/openssl35.sh), the trixie source index is added only for
# the download and removed right after; the pin keeps every binary package off Debian 13.
# apt runs under the helpers' lock, so that no two apt processes meet. Only the upstream
# tarball is needed (the runner is unpatched by Debian), so a mirror that lacks the .dsc
# or the Debian tarball still serves.
set -euo pipefail
cache=${NUMIR_DEPS_CACHE:?set NUMIR_DEPS_CACHE (the dev cache)}
# The upstream version Debian 13 ships; the Debian revision is read from the index.
version=${NUMIR_BOGO_VERSION:-14.0.0+r45}
dir=$cache/bogo
list=/etc/apt/sources.list.d/numir-trixie-src.sources
pin=/etc/apt/preferences.d/numir-trixie
tarball=$dir/android-platform-external-boringssl_$version.orig.tar.xz

mkdir -p "$dir"
if [ ! -s "$tarball" ]; then
  flock /var/lock/numir-apt-helpers bash -c '
    list=$1 pin=$2 dir=$3 version=$4
    shift 4
    [ -f "$pin" ] || printf "Package: *\nPin: release n=trixie\nPin-Priority: -1\n\nPackage: *\nPin: release n=trixie-security\nPin-Priority: -1\n" > "$pin"
    had_list=0
    [ -f "$list" ] && had_list=1
    if [ $had_list = 0 ]; then
      printf "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n" > "$list"
      apt-get "$@" update -qq
    fi
    full=$(apt-cache showsrc android-platform-external-boringssl | sed -n "s/^Version: //p" | grep -F "$version-" | head -n 1)
    [ -n "$full" ] && (cd "$dir" && apt-get "$@" source --download-only "android-platform-external-boringssl=$full" >/dev/null 2>&1)
    if [ $had_list = 0 ]; then rm -f "$list"; apt-get "$@" update -qq || true; fi
    exit 0
  ' _ "$list" "$pin" "$dir" "$version" -o DPkg::Lock::Timeout=900
fi
[ -s "$tarball" ] || { echo "bogo: cannot download android-platform-external-boringssl $version" >&2; exit 1; }
top=android-platform-external-boringssl-$version
out=$dir/$top
if [ ! -d "$out/src/ssl/test/runner" ]; then
  tar -xJf "$tarball" -C "$dir" "$top/src/go.mod" "$top/src/go.sum" "$top/src/ssl/test/runner" "$top/src/util/testresult"
fi
echo "$out/src/ssl/test/runner"
