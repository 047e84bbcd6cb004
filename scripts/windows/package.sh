#!/usr/bin/env bash
# Builds the Windows package: a ZIP archive with Core.dll, its import library,
# dbupdate.exe, the Qt DLLs and plugins they need, sqlite3.dll, the mingw-w64
# runtime, the translations, the headers and the CMake package
# (find_package(Core)). Prints the archive's path on its last line.
#   scripts/windows/package.sh          -> build-windows-package/core-<version>-windows-x86_64.zip
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
dir=${CORE_WINDOWS_PACKAGE_DIR:-build-windows-package}
scripts/windows/configure.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$dir" --parallel "$(nproc)"
rm -f "$dir"/*.zip
(cd "$dir" && cpack -G ZIP >/dev/null)
ls "$root/$dir"/*.zip
