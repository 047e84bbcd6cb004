#!/usr/bin/env bash
# Builds the Qt and SQLite that Core and dbupdate need for 64-bit Windows,
# from Debian's own source packages, with Debian's mingw-w64 (POSIX threads),
# and prints the folder it installed them in on its last line.
#
#   scripts/windows/build-qt.sh
#
# The result is kept outside the clone, in $CORE_WINDOWS_CACHE (default
# /var/cache/core-windows), under a name made of Qt's and SQLite's package
# versions, the compiler's version and this script's and the toolchain
# file's hash: a second run finds it and takes seconds. Only what Core,
# dbupdate and their tests use is built: QtCore, QtGui, QtWidgets, QtSql with
# the SQLite driver, QtTest and QtConcurrent, with the offscreen and windows
# platform plugins; no network, D-Bus, OpenGL, printing or XML.
#
# The host tools (moc, rcc, uic) are those of the installed qt6-base-dev-tools,
# which must be the same Qt version as the source.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
cache=${CORE_WINDOWS_CACHE:-/var/cache/core-windows}
triplet=x86_64-w64-mingw32
log() { echo "build-qt: $*" >&2; }

# Debian's source packages: a deb-src entry made from the machine's own
# package sources, so that no other host is named.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/core-deb-src.sources
    [ -e "$list" ] && return 0
    if [ -e /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list"
    elif [ -e /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${list%.sources}.list"
    else
        log "no apt sources file to derive a deb-src entry from"
        return 1
    fi
    apt-get update -qq -o DPkg::Lock::Timeout=600
}

qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
gcc_version=$($triplet-g++-posix -dumpversion)
script_hash=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
# The SQLite source version is only known from apt; asked once per run.
ensure_deb_src
sqlite_version=$(apt-cache showsrc sqlite3 | sed -n 's/^Version: //p' | sort -V | tail -1)
key="qt-${qt_version}-sqlite-${sqlite_version}-gcc-${gcc_version}-${script_hash}"
key=${key//[^A-Za-z0-9._-]/_}
prefix=$cache/$key

if [ -e "$prefix/.complete" ]; then
    log "found $prefix"
    echo "$prefix"
    exit 0
fi

log "building Qt $qt_version and SQLite $sqlite_version for Windows into $prefix (about 20 minutes on two cores)"
work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
apt-get source -qq "qt6-base=$qt_version" "sqlite3=$sqlite_version" >/dev/null 2>&1 \
    || apt-get source -qq qt6-base sqlite3 >/dev/null
qt_src=$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
sqlite_src=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -1)

# Qt 6.4.2's Windows platform plugin takes OpenGL and Direct2D for granted in
# two places; built without them (nothing here draws with either) it does
# not compile or link. Guard those two uses by the features they need.
sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
    "$qt_src/src/plugins/platforms/windows/qwindowswindow.cpp"
sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    "$qt_src/src/plugins/platforms/windows/qwindowsintegration.cpp"
jobs=$(nproc)

# SQLite: the amalgamation made from the source tree, built as sqlite3.dll so
# that Qt's driver, Core and dbupdate share one copy. Column metadata and
# unlock notify as in Debian's own build; FTS and JSON are not used here.
log "SQLite amalgamation and sqlite3.dll"
mkdir -p "$work/sqlite-host" "$prefix/bin" "$prefix/lib" "$prefix/include"
(cd "$work/sqlite-host" && "$sqlite_src/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
cp "$work/sqlite-host/sqlite3.h" "$work/sqlite-host/sqlite3ext.h" "$prefix/include/"
$triplet-gcc-posix -O2 -shared -DSQLITE_API='__declspec(dllexport)' \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_THREADSAFE=1 \
    -o "$prefix/bin/sqlite3.dll" -Wl,--out-implib,"$prefix/lib/libsqlite3.dll.a" \
    "$work/sqlite-host/sqlite3.c"
$triplet-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -o "$prefix/bin/sqlite3.exe" \
    "$work/sqlite-host/shell.c" -I"$prefix/include" -L"$prefix/lib" -lsqlite3

log "qtbase"
cmake -S "$qt_src" -B "$work/qt-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF \
    -DFEATURE_sql_mysql=OFF -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF \
    -DFEATURE_sql_db2=OFF -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DSQLite3_INCLUDE_DIR="$prefix/include" -DSQLite3_LIBRARY="$prefix/lib/libsqlite3.dll.a" \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=OFF \
    -DFEATURE_direct2d=OFF \
    -DFEATURE_accessibility=ON \
    >"$work/qt-configure.log" 2>&1 || { tail -40 "$work/qt-configure.log" >&2; exit 1; }
cmake --build "$work/qt-build" --parallel "$jobs" >"$work/qt-build.log" 2>&1 \
    || { tail -40 "$work/qt-build.log" >&2; exit 1; }
cmake --install "$work/qt-build" >/dev/null

# The mingw runtime the programs need beside them.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found=$($triplet-g++-posix -print-file-name="$dll")
    [ -e "$found" ] || found=$(find /usr/lib/gcc/$triplet /usr/$triplet -name "$dll" 2>/dev/null | grep -m1 posix || true)
    [ -e "$found" ] || found=$(find /usr/lib/gcc/$triplet /usr/$triplet -name "$dll" 2>/dev/null | head -1)
    cp "$found" "$prefix/bin/"
done

rm -rf "$work"
touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
