#!/usr/bin/env bash
# OpenSSL 3.5 from Debian 13's source package, for both builds (ML-KEM needs 3.5; Debian 12
# ships 3.0). Sourced by the dependency scripts, each of which holds its own prefix's lock.
#
# The trixie source index is added only for the download and removed right after, so that
# no other package's source (nor, with the pin, any binary package) ever comes from Debian 13.
openssl35_version=${NUMIR_OPENSSL35_VERSION:-3.5.7-1~deb13u2}
openssl35_list=/etc/apt/sources.list.d/numir-trixie-src.sources

openssl35_add_src_entry() {
  local pin=/etc/apt/preferences.d/numir-trixie
  if [ ! -f "$pin" ]; then
    printf 'Package: *\nPin: release n=trixie\nPin-Priority: -1\n\nPackage: *\nPin: release n=trixie-security\nPin-Priority: -1\n' > "$pin"
  fi
  cat > "$openssl35_list" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -qq
}

openssl35_remove_src_entry() {
  [ -f "$openssl35_list" ] || return 0
  rm -f "$openssl35_list"
  apt-get update -qq || true
}

# The lock of every change to the machine's package sources and of the source downloads and
# extractions: the two dependency scripts run side by side (tools/build.sh), and the BoringSSL
# test fetch edits the same list. Taken in the subshell that runs a fetch.
apt_helpers_lock() {
  local at=/var/lock
  [ -d "$at" ] || at=$cache
  exec 8>"$at/numir-apt-helpers"
  flock 8
}

# -> extracted source dir of the pinned version, kept in $cache/src35
openssl35_source() {
  apt_helpers_lock
  local dir=$cache/src35
  mkdir -p "$dir"
  if ! ls "$dir"/openssl_*.dsc >/dev/null 2>&1; then
    openssl35_add_src_entry
    local got=0
    (cd "$dir" && apt-get source --download-only "openssl=$openssl35_version" >/dev/null 2>&1) && got=1
    openssl35_remove_src_entry
    [ "$got" = 1 ] || { echo "deps: cannot download the source package openssl=$openssl35_version" >&2; return 1; }
    rm -f "$dir"/openssl_*.orig.tar.*.asc
  fi
  local dsc
  dsc=$(ls -t "$dir"/openssl_*.dsc | head -n 1)
  local out="$dir/$(basename "$dsc" .dsc)"
  if [ ! -d "$out" ]; then
    (cd "$dir" && dpkg-source --no-check -x "$(basename "$dsc")" "$(basename "$out")" >/dev/null)
  fi
  echo "$out"
}

# Algorithms and layers no build of ours uses (the same list for libcrypto alone and for the
# test tools): a cold run on a small machine spends most of its time here. Our code and the
# test peers use AES-GCM, ChaCha20-Poly1305, SHA-1/2, BLAKE2s, HMAC, HKDF, X25519, Ed25519,
# P-256/384/521, RSA (PKCS#1, PSS) and ML-KEM; finite-field DH, DSA, DES, ML-DSA and the CMS,
# OCSP, certificate-transparency and HTTP layers serve none of them.
openssl35_trim=(no-shared no-tests no-module no-legacy no-engine no-dtls no-srp no-comp no-docs
  no-ssl3 no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-whirlpool no-cast no-bf no-camellia no-aria
  no-sm2 no-sm3 no-sm4 no-gost no-ts no-siphash no-ssl-trace no-quic no-cmp no-argon2 no-ec2m
  no-rfc3779 no-siv no-slh-dsa no-srtp no-sctp no-ktls
  no-dh no-dsa no-des no-ml-dsa no-rmd160 no-md4 no-ocb no-cms no-ocsp no-ct no-http)

# Optimisation of each side's C code (OpenSSL's own default is -O3; its bulk ciphers, hashes
# and X25519 are assembler either way). The Windows library ships: -O2, as distributions
# build it. The host library serves only the test suites and test peers, where compile time
# counts for more than the speed of its C code.
openssl35_host_opt=-O1
openssl35_windows_opt=-O2
