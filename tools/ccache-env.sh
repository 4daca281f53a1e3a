# Sourced by build.sh and test.sh: the compiler cache beside the dependency cache, so that a
# rebuild of an unchanged tree is quick, also from a fresh clone elsewhere (paths are hashed
# relative to the checkout). Sets `launcher`, the CMake options that put ccache in front.
export CCACHE_DIR=${CCACHE_DIR:-${NUMIR_DEPS_CACHE:-/var/cache/numir-deps}/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The test suites share a precompiled header; ccache caches through it only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
