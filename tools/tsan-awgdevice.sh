#!/usr/bin/env bash
# Builds the device's tests with ThreadSanitizer in their own build directory and runs them
# (the namespace tests too when the machine can host them).
#   tools/tsan-awgdevice.sh [build dir] [gtest filter]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/out/tsan}
filter=${2:-*}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUMIR_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" "${launcher[@]}" >/dev/null
ninja -C "$dir" -j"${JOBS:-3}" numir_awgdevice_test awgrun
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$dir/internal/awgdevice/numir_awgdevice_test" --gtest_brief=1 --gtest_filter="$filter"
