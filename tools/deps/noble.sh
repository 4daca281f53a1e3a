#!/usr/bin/env bash
# Installs @noble/post-quantum (an independent ML-KEM in JavaScript, run by Debian's nodejs
# in the KEM interoperability test) into the dependency cache, and prints its node_modules
# directory. Exits 1 when npm cannot reach its registry; the test then skips.
set -euo pipefail
cache=${NUMIR_DEPS_CACHE:-/var/cache/numir-deps}
version=0.8.0
dir=$cache/npm-noble-pq-$version
mkdir -p "$cache"
exec 9>"$cache/.lock-npm"
flock 9
if [ ! -f "$dir/node_modules/@noble/post-quantum/package.json" ]; then
  command -v npm >/dev/null || { echo "noble: npm is not installed" >&2; exit 1; }
  rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
  (cd "$dir.tmp" && timeout 120 npm install --no-audit --no-fund --silent "@noble/post-quantum@$version" >/dev/null 2>&1) \
    || { rm -rf "$dir.tmp"; echo "noble: npm could not install @noble/post-quantum@$version" >&2; exit 1; }
  rm -rf "$dir" && mv "$dir.tmp" "$dir"
fi
echo "$dir/node_modules"
