#!/usr/bin/env bash
# The Windows stage: builds Qt for Windows once (scripts/windows/build-qt.sh,
# cached), cross-builds Core, dbupdate and their tests into build-windows/,
# runs the tests under wine in a fresh wine prefix, then builds the Windows
# package and a program against the unpacked package, and runs both under
# wine with nothing but the package's own DLLs.
#   scripts/windows/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
status=0
start=$(date +%s)

echo "== Windows: Qt for Windows, and the cross build"
scripts/windows/configure.sh build-windows -DBUILD_TESTING=ON -DCORE_BUILD_TESTS=ON
cmake --build build-windows --parallel "$(nproc)"

# A wine prefix of this run only, removed with its wine server at the end.
WINEPREFIX=$(mktemp -d /tmp/core-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1 || true

echo "== Windows: the tests under wine"
(cd build-windows && ctest --output-on-failure -j "$(nproc)") || status=1

echo "== Windows: the package, and the consumer built and run against it"
if zip=$(scripts/windows/package.sh | tail -1); then
    qt=$(scripts/windows/build-qt.sh | tail -1)
    cmake -DZIP="$zip" -DQT_PREFIX="$qt" -DCONSUMER_DIR="$root/tests/packaging/consumer" \
        -DTOOLCHAIN="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
        -DWORK_DIR="$root/build-windows-package/consumer-work" \
        -P tests/packaging/build_consumer_windows.cmake || status=1
else
    status=1
fi

echo "== Windows stage: $(( $(date +%s) - start )) s"
exit $status
