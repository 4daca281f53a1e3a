#!/usr/bin/env bash
# Renders every display list the tree holds through tools/refrender (the app's home states in
# both themes, languages and sizes; its pages, map layers and scenes; the installer's pages)
# to PNG under an output folder, and writes a contact sheet per program. Nothing here needs
# Windows or Wine: it reads the committed goldens, which the suites paint without Direct2D
# (no gradients, layers or circle clips). Where the host build's app suite is built, it also
# has that suite write the home pages' Direct2D display lists and renders them (app-home-d2d).
#   tools/gallery.sh [OUT]        OUT defaults to out/gallery
#   GALLERY_GDI=1                 also renders each list with the GDI fallback's rules (gdi/)
#   GALLERY_APP_TEST=PATH         the app suite (default out/host/cmd/numir-app/numir_app_test)
# tools/refrender/README.md says how to look.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out/gallery}
py=/usr/bin/python3
render=tools/refrender/refrender.py
"$py" -c 'import cairo, gi; gi.require_version("PangoCairo", "1.0"); from gi.repository import PangoCairo' 2>/dev/null ||
  { echo "gallery: python3-cairo, python3-gi-cairo and gir1.2-pango-1.0 are needed (tools/setup.sh)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"

# group name, then the lists
groups=(
  "app-home:cmd/numir-app/testdata/home"
  "app-pages:cmd/numir-app/testdata/pages"
  "app-doors:cmd/numir-app/testdata/doors"
  "app-scene:cmd/numir-app/testdata/scene"
  "setup-pages:cmd/numir-setup/testdata/pages"
)
app_test=${GALLERY_APP_TEST:-out/host/cmd/numir-app/numir_app_test}
if [ -x "$app_test" ]; then
  mkdir -p "$out/lists/app-home-d2d"
  NUMIR_D2D_LISTS=$(cd "$out/lists/app-home-d2d" && pwd) ASAN_OPTIONS=detect_leaks=0 \
    "$app_test" --gtest_filter=HomePage.Direct2DListsForTheGallery >"$out/lists/app-suite.log" 2>&1 ||
    { echo "gallery: the app suite failed writing the Direct2D lists (see $out/lists/app-suite.log)" >&2; exit 1; }
  groups=("app-home-d2d:$out/lists/app-home-d2d" "${groups[@]}")
else
  echo "gallery: $app_test is not built: the home pages' Direct2D lists are left out" >&2
fi
log="$out/not-drawn.txt"
: >"$log"
for g in "${groups[@]}"; do
  name=${g%%:*} dir=${g#*:}
  mkdir -p "$out/$name"
  for f in "$dir"/*.txt; do
    b=$(basename "$f" .txt)
    "$py" "$render" "$f" "$out/$name/$b" 2>>"$log"
    if [ "${GALLERY_GDI:-0}" = 1 ]; then
      mkdir -p "$out/gdi/$name"
      "$py" "$render" --gdi "$f" "$out/gdi/$name/$b" 2>>"$log"
    fi
  done
done

# Contact sheets per program, each tile labelled with its picture's name: the app's home
# states, its pages, and its map (door layers and the first frames of each scene); the
# installer's pages. Sheets stay under ImageMagick's default pixel limits.
sheet() {
  local dest=$1
  shift
  [ $# -gt 0 ] || return 0
  montage -label '%t' -pointsize 10 -geometry 240x160+4+4 -tile 12x -background '#808080' "$@" "$dest"
}
sheet "$out/sheet-numir-app-home.png" "$out"/app-home/*.png
[ -d "$out/app-home-d2d" ] && sheet "$out/sheet-numir-app-home-d2d.png" "$out"/app-home-d2d/*.png
sheet "$out/sheet-numir-app-pages.png" "$out"/app-pages/*.png
mapfile -t map < <(ls "$out"/app-doors/*.png; ls "$out"/app-scene/*.png | grep -E -- '--(.*-)?t-(0\.1|0\.2|1)\.png$')
sheet "$out/sheet-numir-app-map.png" "${map[@]}"
sheet "$out/sheet-numir-setup.png" "$out"/setup-pages/*.png
n=$(find "$out" -name '*.png' -not -name 'sheet-*' | wc -l)
echo "gallery: $n pictures under $out, sheets $out/sheet-*.png; what the lists could not draw: $log"
