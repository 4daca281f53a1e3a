#!/usr/bin/env bash
# CTest's pixel goldens of a program: its suite writes the gallery's Direct2D lists into a
# fresh folder, and tools/refrender/pictures.py compares the pictures of those lists with the
# committed ones. Exits 77 (skipped) without the renderer's packages.
#   pictures.sh SUITE GTEST_FILTER GOLDENDIR [pictures.py options]
set -euo pipefail
suite=$1 filter=$2 goldens=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 -c 'import cairo, gi; gi.require_version("PangoCairo", "1.0"); from gi.repository import PangoCairo' \
  2>/dev/null || { echo "pictures: python3-cairo, python3-gi-cairo or gir1.2-pango-1.0 missing: skipped"; exit 77; }
fc-list | grep -q "Open Sans" || { echo "pictures: fonts-open-sans missing: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists"
NUMIR_D2D_LISTS=$work/lists ASAN_OPTIONS=detect_leaks=0 "$suite" --gtest_filter="$filter" >"$work/suite.log" 2>&1 ||
  { cat "$work/suite.log"; exit 1; }
out=${PICTURES_OUT:-$work/out}
/usr/bin/python3 "$here/pictures.py" "$work/lists" "$goldens" --out "$out" "$@"
