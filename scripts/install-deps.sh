#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test, benchmark and run the
# demo. Packages already present are left alone; apt-get runs only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-qpa-plugins
  qt6-declarative-dev qt6-charts-dev qt6-svg-dev
  qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
  libgl-dev
  sqlite3 libsqlite3-dev
  libbenchmark-dev qt6-serialport-dev
  clang libclang-rt-14-dev
  lintian
  fonts-wqy-microhei
  doxygen
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

# A few lines here; apt's own output goes to a log, shown only when it fails.
log="${TMPDIR:-/tmp}/install-deps.$(date +%Y%m%d-%H%M%S).log"
echo "install-deps: installing ${#missing[@]} Debian packages: ${missing[*]}"
echo "install-deps: apt's output goes to $log"
export DEBIAN_FRONTEND=noninteractive
run_apt() {
  if ! "${sudo_cmd[@]}" apt-get "$@" >>"$log" 2>&1; then
    echo "install-deps: apt-get $1 failed; its output ($log) follows:" >&2
    cat "$log" >&2
    echo "install-deps: correct what apt names above (network, package sources, disk space), and run $0 again" >&2
    exit 1
  fi
}
run_apt update -q
run_apt install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
