#!/usr/bin/env bash
# Configures a Windows (x86_64, mingw-w64) build of the project in the given
# folder: Qt and SQLite from scripts/windows/build-qt.sh (built once into a
# cache), Duktape from Debian's source package, the host's Qt tools (moc,
# lrelease), ccache. Further arguments go to cmake.
#   scripts/windows/configure.sh <build-dir> [cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$1; shift
CORE_WINDOWS=1 "$root/scripts/install-deps.sh"
qt=$("$root/scripts/windows/build-qt.sh" | tail -1)
duktape=$("$root/scripts/windows/duktape.sh")
# ccache with the clone as its base folder: the test build and the package
# build share their compilations wherever the sources and flags are the same.
launcher=()
if command -v ccache >/dev/null; then
    launcher=("-DCMAKE_C_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$root;ccache"
              "-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$root;ccache")
fi
cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
    -DCORE_DUKTAPE_DIR="$duktape" \
    -DCORE_BUILD_BENCH=OFF \
    "${launcher[@]}" "$@" >/dev/null
