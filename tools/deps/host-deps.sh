#!/usr/bin/env bash
# Builds the host build's OpenSSL 3.5 (static libcrypto for our code; libssl and the openssl
# program only as test peers and for the handshake benchmark) into the shared cache, and
# prints its prefix. Reused when present: the stamp names the version and the options.
set -euo pipefail

cache=${NUMIR_DEPS_CACHE:-/var/cache/numir-deps}
jobs=${NUMIR_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=openssl35.sh
. "$here/openssl35.sh"
prefix=$cache/host-openssl35
mkdir -p "$cache"
# Its own lock: the Windows dependencies build beside it (tools/build.sh).
exec 9>"$cache/.lock-host"
flock 9

stamp=$prefix/.openssl-built
want="$openssl35_version ${openssl35_trim[*]} $openssl35_host_opt"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ] || [ ! -x "$prefix/bin/openssl" ]; then
  dir=$(openssl35_source)
  echo "host-deps: building $(basename "$dir") for the host (one time, a few minutes)" >&2
  build=$cache/build-host-openssl35
  rm -rf "$build" "$prefix" && cp -a "$dir" "$build"
  (cd "$build" \
    && ./Configure linux-x86_64 "${openssl35_trim[@]}" "$openssl35_host_opt" --prefix="$prefix" --libdir=lib \
         --openssldir="$prefix/ssl" >/dev/null \
    && make -j"$jobs" build_generated >/dev/null 2>"$cache/host-openssl35-build.log" \
    && make -j"$jobs" libcrypto.a libssl.a apps/openssl >/dev/null 2>>"$cache/host-openssl35-build.log") \
    || { echo "host-deps: OpenSSL build failed; see $cache/host-openssl35-build.log" >&2; exit 1; }
  mkdir -p "$prefix/include/openssl" "$prefix/lib" "$prefix/bin" "$prefix/ssl"
  cp "$build"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$build/libcrypto.a" "$build/libssl.a" "$prefix/lib/"
  cp "$build/apps/openssl" "$prefix/bin/"
  touch "$prefix/ssl/openssl.cnf"
  rm -rf "$build"
  echo "$want" > "$stamp"
fi
echo "$prefix"
