#!/usr/bin/env bash
# Pictures of every screen of the app and every page of the installer, in both themes, both
# languages and at the sizes the windows take, drawn by tools/refrender from the display lists
# the host suites record with Direct2D's calls (gradient brushes, layers, circle masks, cached
# pictures) and lay out in the renderer's face; and a contact sheet per program. Nothing here
# needs Windows or Wine. tools/refrender/README.md says how to look.
#   tools/gallery.sh [OUT]        OUT defaults to out/gallery
#   GALLERY_ONLY=<pattern>        only the pictures whose name matches (a shell pattern)
#   GALLERY_GDI=1                 also the same lists under the GDI fallback's rules (gdi/)
#   GALLERY_GOLDENS=1             also the committed display-list goldens (painted without Direct2D)
#   GALLERY_BUILD=DIR             the host build with the suites (default out/host)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out/gallery}
build=${GALLERY_BUILD:-out/host}
py=/usr/bin/python3
render=tools/refrender/refrender.py
"$py" -c 'import cairo, gi; gi.require_version("PangoCairo", "1.0"); from gi.repository import PangoCairo' 2>/dev/null ||
  { echo "gallery: python3-cairo, python3-gi-cairo and gir1.2-pango-1.0 are needed (tools/setup.sh)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out/lists"
log="$out/not-drawn.txt"
: >"$log"
start=$(date +%s)

# program name, its suite, the suite's gallery tests
programs=(
  "numir-app:cmd/numir-app/numir_app_test:Gallery.Direct2DListsForTheGallery"
  "numir-setup:cmd/numir-setup/numir_setup_test:Pages.Direct2DListsForTheGallery"
)
made=()
for p in "${programs[@]}"; do
  name=${p%%:*} rest=${p#*:}
  suite=$build/${rest%%:*} filter=${rest#*:}
  if [ ! -x "$suite" ]; then
    echo "gallery: $suite is not built (ninja -C $build ${suite##*/}): $name is left out" >&2
    continue
  fi
  mkdir -p "$out/lists/$name" "$out/$name"
  lists=$(cd "$out/lists/$name" && pwd)
  NUMIR_D2D_LISTS=$lists ASAN_OPTIONS=detect_leaks=0 "$suite" --gtest_filter="$filter" >"$out/lists/$name.log" 2>&1 ||
    { echo "gallery: $name's suite failed writing the lists (see $out/lists/$name.log)" >&2; exit 1; }
  made+=("$name")
done

# Four renderers at a time, each over a share of the lists.
draw() {
  local dest=$1
  shift
  mkdir -p "$dest"
  printf '%s\n' "$@" | xargs -r -d '\n' -n 40 -P 4 "$py" "$render" ${GALLERY_RENDER_ARGS:-} --each "$dest" 2>>"$log"
}
for name in "${made[@]}"; do
  mapfile -t files < <(ls "$out/lists/$name"/*.txt 2>/dev/null | while read -r f; do
    b=$(basename "$f" .txt)
    # shellcheck disable=SC2053
    [[ -z "${GALLERY_ONLY:-}" || "$b" == ${GALLERY_ONLY} ]] && echo "$f"
  done)
  [ ${#files[@]} -gt 0 ] || continue
  draw "$out/$name" "${files[@]}"
  [ "${GALLERY_GDI:-0}" = 1 ] && GALLERY_RENDER_ARGS=--gdi draw "$out/gdi/$name" "${files[@]}"
done
if [ "${GALLERY_GOLDENS:-0}" = 1 ]; then
  for g in app-home:cmd/numir-app/testdata/home app-pages:cmd/numir-app/testdata/pages \
    app-doors:cmd/numir-app/testdata/doors app-scene:cmd/numir-app/testdata/scene setup-pages:cmd/numir-setup/testdata/pages; do
    [ -d "${g#*:}" ] && draw "$out/goldens/${g%%:*}" "${g#*:}"/*.txt
  done
fi

# A contact sheet per program, one tile a picture labelled with its name, in the order of the
# names (screen, then theme, language and size); sheets stay under ImageMagick's pixel limits.
sheet() {
  local dest=$1
  shift
  [ $# -gt 0 ] || return 0
  montage -label '%t' -pointsize 10 -geometry 240x160+4+4 -tile 12x -background '#808080' "$@" "$dest"
}
for name in "${made[@]}"; do
  mapfile -t pics < <(ls "$out/$name"/*.png 2>/dev/null)
  sheet "$out/sheet-$name.png" "${pics[@]}"
done
n=$(find "$out" -name '*.png' -not -name 'sheet-*' | wc -l)
echo "gallery: $n pictures under $out in $(($(date +%s) - start)) s; sheets $out/sheet-*.png; what the lists could not draw: $log"
