#!/usr/bin/env bash
# Builds the native libraries of the Windows build (mingw-w64, static) from Debian's own
# source packages into a cache outside the checkout, and prints the install prefix.
# Reused when present: the stamp names the exact source version.
set -euo pipefail

cache=${NUMIR_DEPS_CACHE:-/var/cache/numir-deps}
# Its own prefix since OpenSSL 3.5: the 3.0 headers of the older prefix must never be found.
prefix=$cache/mingw64-openssl35
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=openssl35.sh
. "$here/openssl35.sh"
jobs=${NUMIR_JOBS:-$(nproc)}
mkdir -p "$cache" "$prefix"
# Several checkouts on one machine share the cache: one build of it at a time (the host's
# OpenSSL has a lock of its own and builds beside it).
exec 9>"$cache/.lock-windows"
flock 9

log() { echo "windows-deps: $*" >&2; }

# Source packages come from the same archive as the machine's binary packages (only OpenSSL
# comes from Debian 13, by its own pinned version: openssl35.sh).
# A machine made by debootstrap names its archive in the one-line sources.list instead.
ensure_deb_src() {
  local out=/etc/apt/sources.list.d/numir-deb-src.sources list=/etc/apt/sources.list.d/numir-deb-src.list
  [ -f "$out" ] || [ -f "$list" ] && return
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$src" > "$out"
  elif grep -q '^deb ' /etc/apt/sources.list 2>/dev/null; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$list"
  else
    log "neither $src nor /etc/apt/sources.list names an archive to derive source entries from"; exit 1
  fi
  apt-get update -qq
}

fetch_source() {  # package -> extracted source dir (in $cache/src)
  apt_helpers_lock
  local pkg=$1 v
  mkdir -p "$cache/src"
  if ! ls "$cache/src/${pkg}_"*.dsc >/dev/null 2>&1; then
    ensure_deb_src
    # Newest first among this release's versions; one whose files the mirror no longer
    # holds is skipped.
    local codename got=
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for v in $(apt-cache madison "$pkg" | awk -F'|' -v c="$codename" '$3 ~ / Sources$/ && $3 ~ " " c {gsub(/ /, "", $2); print $2}' | sort -rV); do
      if (cd "$cache/src" && apt-get source --download-only "$pkg=$v" >/dev/null 2>&1); then got=1; break; fi
    done
    [ -n "$got" ] || (cd "$cache/src" && apt-get source --download-only "$pkg/$codename" >/dev/null 2>&1) \
      || { log "cannot download the source package $pkg"; exit 1; }
    rm -f "$cache/src/${pkg}_"*.orig.tar.*.asc
  fi
  local dsc
  dsc=$(ls -t "$cache/src/${pkg}_"*.dsc | head -n 1)
  local dir="$cache/src/$(basename "$dsc" .dsc)"
  if [ ! -d "$dir" ]; then
    (cd "$cache/src" && dpkg-source --no-check -x "$(basename "$dsc")" "$(basename "$dir")" >/dev/null)
  fi
  echo "$dir"
}

# Only libcrypto is linked (our TLS client is our own), so libssl and the programs are not
# built, and algorithms and protocol layers nothing uses are left out (openssl35.sh).
stamp=$prefix/.openssl-built
want="$openssl35_version ${openssl35_trim[*]} $openssl35_windows_opt"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ] || [ ! -f "$prefix/lib/libcrypto.a" ]; then
  dir=$(openssl35_source)
  log "building $(basename "$dir") (libcrypto) for mingw-w64 (one time, a few minutes)"
  build=$cache/build-mingw-openssl35
  rm -rf "$build" && cp -a "$dir" "$build"
  (cd "$build" \
    && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- "${openssl35_trim[@]}" "$openssl35_windows_opt" \
         --prefix="$prefix" --libdir=lib >/dev/null \
    && make -j"$jobs" build_generated >/dev/null 2>"$cache/mingw-openssl35-build.log" \
    && make -j"$jobs" libcrypto.a >/dev/null 2>>"$cache/mingw-openssl35-build.log") \
    || { log "OpenSSL build failed; see $cache/mingw-openssl35-build.log"; exit 1; }
  rm -rf "$prefix/include/openssl" "$prefix/lib/libssl.a" "$prefix/lib/libcrypto.a"
  mkdir -p "$prefix/include/openssl" "$prefix/lib"
  cp "$build"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$build/libcrypto.a" "$prefix/lib/"
  rm -rf "$build"
  echo "$want" > "$stamp"
fi
[ "${1:-}" = --openssl-only ] && { echo "$prefix"; exit 0; }

stamp=$prefix/.brotli-built
if [ ! -f "$stamp" ]; then
  dir=$(fetch_source brotli)
  log "building $(basename "$dir") for mingw-w64"
  build=$cache/build-brotli
  rm -rf "$build"
  cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw-w64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBROTLI_DISABLE_TESTS=ON >/dev/null 2>&1
  ninja -C "$build" install >/dev/null 2>"$cache/brotli-build.log"
  rm -rf "$build"
  touch "$stamp"
fi

stamp=$prefix/.re2-built
if [ ! -f "$stamp" ] || [ ! -f "$prefix/lib/libre2.a" ]; then
  dir=$(fetch_source re2)
  log "building $(basename "$dir") for mingw-w64"
  build=$cache/build-re2
  src=$cache/build-re2-src
  rm -rf "$build" "$src" && cp -a "$dir" "$src"
  # Debian's source leaves out the generated tables; make them as its own build does
  # (perl, python3 and the unicode-data package).
  (cd "$src" && perl re2/make_perl_groups.pl > re2/perl_groups.cc \
    && python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc \
    && python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw-w64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF >/dev/null 2>&1
  ninja -C "$build" install >/dev/null 2>"$cache/re2-build.log"
  rm -rf "$build" "$src"
  touch "$stamp"
fi

# HTTP/2 for the split-HTTP transport: the library alone, static (users define NGHTTP2_STATICLIB).
# mingw-w64 has both clock_gettime and GetTickCount64, and with both this release's
# nghttp2_time.c leaves its fallback undefined: it is told to use GetTickCount64.
stamp=$prefix/.nghttp2-built
dir=$(fetch_source nghttp2)
want="$(basename "$dir") tickcount"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ] || [ ! -f "$prefix/lib/libnghttp2.a" ]; then
  log "building $want (library only) for mingw-w64"
  build=$cache/build-nghttp2
  rm -rf "$build"
  cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw-w64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=0 \
    >/dev/null 2>"$cache/nghttp2-build.log" \
    && ninja -C "$build" -j"$jobs" install >/dev/null 2>>"$cache/nghttp2-build.log" \
    || { log "nghttp2 build failed; see $cache/nghttp2-build.log"; exit 1; }
  rm -rf "$build"
  echo "$want" > "$stamp"
fi

echo "$prefix"
