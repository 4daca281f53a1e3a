#!/bin/bash
# Runs the real program under Wine on a private Xvfb display: a first start, then a second
# start that must find the first window and end; lists the windows and takes a shot into
# out/appsmoke. Run by hand after the Windows build.
set -u
cd "$(dirname "$0")/../.."
mkdir -p out/appsmoke
export WINEPREFIX=$PWD/out/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
disp=${APPSMOKE_DISPLAY:-77}
Xvfb ":$disp" -screen 0 1280x800x24 -nolisten tcp >out/appsmoke/xvfb.log 2>&1 &
xpid=$!
sleep 1
export DISPLAY=":$disp"
exe=out/windows/cmd/numir-app/numir-app.exe
wine "$exe" >out/appsmoke/first.log 2>&1 &
first=$!
sleep 6
start=$(date +%s.%N)
timeout 20 wine "$exe" >out/appsmoke/second.log 2>&1
echo "second start: rc=$? in $(echo "$(date +%s.%N) - $start" | bc) s"
if kill -0 $first 2>/dev/null; then echo "first start: still running"; else echo "first start: ended"; fi
xwininfo -root -tree 2>/dev/null | grep -i numir | head -5
import -window root out/appsmoke/screen.png 2>/dev/null && echo "shot: out/appsmoke/screen.png"
kill $first 2>/dev/null; wait $first 2>/dev/null
wineserver -k 2>/dev/null
kill $xpid 2>/dev/null
