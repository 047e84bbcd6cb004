#!/usr/bin/env bash
# Fetches Duktape's source from Debian's duktape source package into the
# Windows cache (as build-qt.sh does for Qt) and prints the folder that holds
# duktape.c, duktape.h and duk_config.h, for CORE_DUKTAPE_DIR. A second run
# finds it and takes no time.
#   scripts/windows/duktape.sh
set -euo pipefail
cache=${CORE_WINDOWS_CACHE:-/var/cache/core-windows}
version=$(apt-cache showsrc duktape | sed -n 's/^Version: //p' | sort -V | tail -1)
if [ -z "$version" ]; then
    echo "duktape.sh: apt knows no duktape source package; run scripts/windows/build-qt.sh first (it adds the deb-src entry)" >&2
    exit 1
fi
folder=$cache/duktape-${version//[^A-Za-z0-9._-]/_}
if [ ! -e "$folder/.complete" ]; then
    rm -rf "$folder"
    mkdir -p "$folder"
    (cd "$folder" && apt-get source -qq "duktape=$version" >/dev/null 2>&1)
    src=$(find "$folder" -maxdepth 3 -name duktape.c -path '*/src/*' | head -1)
    [ -n "$src" ] || { echo "duktape.sh: no src/duktape.c in Debian's duktape source" >&2; exit 1; }
    ln -s "$(dirname "$src")" "$folder/src"
    touch "$folder/.complete"
fi
echo "$folder/src"
