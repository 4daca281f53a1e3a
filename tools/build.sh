#!/usr/bin/env bash
# The main job: the host build (all portable code and its tests) and the Windows build
# (the three programs, cross-compiled with mingw-w64). Output under out/ unless OUT is set.
#
# The two sides build at once, each with its dependencies. The Windows side runs at the
# lowest priority: on a small machine it takes only what the host side leaves idle (source
# downloads, configure scripts, the last long units, the links). The benchmark programs are
# left out (NUMIR_BENCHES): their scripts build them in Release trees of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${OUT:-$PWD/out}
jobs=${NUMIR_JOBS:-$(nproc)}
start=$SECONDS
mkdir -p "$out"
rm -f "$out/windows-side.rc" "$out/setup-rest.rc" "$out/setup-rest.lock"
if [ "${NUMIR_SKIP_SETUP:-0}" != 1 ]; then
  bash tools/setup.sh --build
  # The suites' packages install beside the compiles (most of the download), holding their lock
  # while they do; the build needs none of them.
  (
    exec 6>"$out/setup-rest.lock"
    flock 6
    renice -n 10 -p "$BASHPID" >/dev/null
    set +e
    bash tools/setup.sh > "$out/setup-rest.log" 2>&1
    echo "$?" > "$out/setup-rest.rc"
  ) &
  until [ -f "$out/setup-rest.rc" ] || ! flock -n "$out/setup-rest.lock" true 2>/dev/null; do sleep 0.1; done
fi

# shellcheck source=ccache-env.sh
. tools/ccache-env.sh

# Each side starts a little more than its half of a large machine's cores, so that it stays
# busy without two compiles per core.
side_jobs=$(( jobs <= 4 ? jobs : jobs / 2 + 1 ))
# GCC collects its heap less often where every compiler the two sides run may have 1.5 GB
# (CMakeLists.txt's NUMIR_GCC_HEAP_KB).
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
gcc_heap=(-DNUMIR_GCC_HEAP_KB=)
[ "${mem_kb:-0}" -ge $(( 2 * side_jobs * 1536 * 1024 )) ] && gcc_heap=(-DNUMIR_GCC_HEAP_KB=1048576)

windows_side() {
  local deps
  deps=$(bash tools/deps/windows-deps.sh)
  # The installer carries the two programs built here and the files of NUMIR_SETUP_PAYLOAD_DIR,
  # the ones this tree does not make (wintun.dll, numir.ico).
  cmake -S . -B "$out/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DNUMIR_DEPS_PREFIX="$deps" -DOPENSSL_ROOT_DIR="$deps" -DNUMIR_BENCHES=OFF "${launcher[@]}" "${gcc_heap[@]}" \
    -DNUMIR_SETUP_PAYLOAD_DIR="${NUMIR_SETUP_PAYLOAD_DIR:-}" >/dev/null
  ninja -C "$out/windows" -j"$side_jobs" > "$out/windows-build.log" 2>&1 || { tail -n 80 "$out/windows-build.log"; return 1; }
  echo "build: Windows tree built in $((SECONDS - start)) s"
  mkdir -p "$out/dist"
  cp "$out/windows/cmd/numir-windows-service/numir-windows-service.exe" \
     "$out/windows/cmd/numir-app/numir-app.exe" \
     "$out/windows/cmd/numir-setup/numir-setup.exe" "$out/dist/"
  echo "build: Windows programs in $out/dist:"
  ls -l "$out/dist"
}
# The side holds its lock while it runs and leaves its exit code beside it.
(
  exec 7>"$out/windows-side.lock"
  flock 7
  renice -n 19 -p "$BASHPID" >/dev/null
  set +e
  (set -e; windows_side) > "$out/windows-side.log" 2>&1
  echo "$?" > "$out/windows-side.rc"
) &
windows_pid=$!
# A failed host side waits for the other side, never leaving its compiles behind.
trap 'wait "$windows_pid" 2>/dev/null || true' EXIT
# The side has its lock before this script can return.
until [ -f "$out/windows-side.rc" ] || ! flock -n "$out/windows-side.lock" true 2>/dev/null; do sleep 0.1; done

# OpenSSL 3.5 for the host build, built once into the dependency cache.
openssl_host=$(bash tools/deps/host-deps.sh)
cmake -S . -B "$out/host" -DOPENSSL_ROOT_DIR="$openssl_host" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUMIR_SANITIZE=ON -DNUMIR_BENCHES=OFF "${launcher[@]}" "${gcc_heap[@]}" >/dev/null
ninja -C "$out/host" -j"$side_jobs" > "$out/host-build.log" 2>&1 || { tail -n 80 "$out/host-build.log"; exit 1; }
echo "build: host tree built in $((SECONDS - start)) s"

trap - EXIT
# NUMIR_BUILD_NO_WAIT=1 (tools/test.sh) returns with the Windows side still building: the
# caller runs the host suites beside it and then waits for it (tools/build-side.sh).
[ "${NUMIR_BUILD_NO_WAIT:-0}" = 1 ] && exit 0
. tools/build-side.sh
wait_windows_side "$out"
wait_setup_rest "$out"
