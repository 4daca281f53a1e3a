#!/usr/bin/env bash
# Regenerates internal/winart's generated data from the pinned packages and compares it with the
# committed files. With --write, writes the new files into the tree instead.
# Needs node, npm, the npm registry and Debian's iso-codes; without them it says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tools/winartgen
work=$root/out/winartgen
iso=/usr/share/iso-codes/json/iso_3166-1.json
write=0
[ "${1:-}" = --write ] && write=1

skip() { echo "winartgen: skipped: $*"; exit 0; }
command -v node >/dev/null || skip "node is not installed"
command -v npm >/dev/null || skip "npm is not installed"
[ -f "$iso" ] || skip "$iso is missing (apt-get install iso-codes)"
timeout 20 npm ping >/dev/null 2>&1 || skip "the npm registry is not reachable"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/.installed-lock"
fi
rm -rf "$work/gen"
node "$here/gen.mjs" "$work/node_modules" "$iso" "$work/gen" >/dev/null

files=(art_gen.cpp art_gen_licences.txt testdata/art_facts.txt)
if [ $write = 1 ]; then
  for f in "${files[@]}"; do cp "$work/gen/$f" "$root/internal/winart/$f"; done
  echo "winartgen: wrote ${files[*]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! cmp -s "$work/gen/$f" "$root/internal/winart/$f"; then
    echo "winartgen: internal/winart/$f differs from a fresh run (tools/winartgen/check.sh --write)"
    status=1
  fi
done
[ $status = 0 ] && echo "winartgen: generated data matches"
exit $status
