#!/usr/bin/env bash
# Builds the split-HTTP test peer with Debian 12's Go in GOPATH mode (no module proxy): the
# REALITY library from the shared REALITY test peer, x/net/http2 from golang-golang-x-net-dev.
#   bash build.sh OUT [SHARED_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shared=${2:-/work/shared}
go=${GO:-/usr/lib/go-1.19/bin/go}
gocode=${GOCODE_DIR:-/usr/share/gocode}
[ -f "$shared/peers/reality/src/tls.go" ] || { echo "no REALITY source under $shared/peers/reality/src" >&2; exit 1; }
[ -d "$gocode/src/golang.org/x/net/http2" ] || { echo "golang-golang-x-net-dev is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/xhttp-peer.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/github.com/xtls" "$work/src/xhttppeer"
cp -R "$shared/peers/reality/src" "$work/src/github.com/xtls/reality"
cp "$here/main.go" "$work/src/xhttppeer/"
chmod -R u+w "$work/src"
case "$out" in /*) ;; *) out="$(pwd)/$out" ;; esac
(cd "$work/src/xhttppeer" && env -u GOROOT GO111MODULE=off GOPROXY=off GOFLAGS= CGO_ENABLED=0 \
  GOPATH="$work:$gocode" GOCACHE="${GOCACHE:-/tmp/xhttp-peer-gocache}" "$go" build -trimpath -o "$out" .)
