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
  duktape-dev
  libbenchmark-dev qt6-serialport-dev
  clang libclang-rt-14-dev
  lintian
  fonts-wqy-microhei
  doxygen
)
# The Windows build (scripts/windows/, which sets CORE_WINDOWS=1): the cross
# compilers with POSIX threads, Debian's source packages of Qt, SQLite and
# Duktape (dpkg-dev unpacks them), wine to run the programs and tests.
if [ "${CORE_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev wine wine64)
fi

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

# Another apt or dpkg (an unattended upgrade, a second installation) may hold
# the package system's locks. Wait for them, at most this many seconds in all:
# apt itself waits for the dpkg lock (DPkg::Lock::Timeout); the lock of the
# package lists, which apt-get update does not wait for, is tried again.
lock_wait=${INSTALL_DEPS_LOCK_WAIT:-600}
lock_deadline=$((SECONDS + lock_wait))
waiting_said=

run_apt() {
  local step timeout=0 held
  step=$(mktemp "${TMPDIR:-/tmp}/install-deps.step.XXXXXX")
  while :; do
    if "${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$timeout" "$@" >"$step" 2>&1; then
      cat "$step" >>"$log"
      rm -f "$step"
      return 0
    fi
    cat "$step" >>"$log"
    # "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1234 (apt-get)"
    held=$(sed -n 's/^E: Could not get lock \([^ ]*[^ .]\)\.\{0,1\}\( It is held by \(.*\)\)\{0,1\}$/\1 (held by \3)/p' "$step" | head -n 1)
    held=${held% (held by )}
    if [ -z "$held" ]; then
      break
    fi
    if [ -z "$waiting_said" ]; then
      echo "install-deps: another program holds the package system's lock $held;" \
        "waiting for it, at most ${lock_wait} s (INSTALL_DEPS_LOCK_WAIT)"
      waiting_said=1
    fi
    timeout=$((lock_deadline - SECONDS))
    if [ "$timeout" -le 0 ]; then
      rm -f "$step"
      echo "install-deps: gave up after waiting ${lock_wait} s: another program still holds the" \
        "package system's lock $held; let it finish (or end it), then run $0 again" >&2
      exit 1
    fi
    # apt-get update fails at once on a held lock of the package lists:
    # try again in a moment. For the dpkg lock apt waits by itself.
    sleep 2
  done
  rm -f "$step"
  echo "install-deps: apt-get $1 failed; its output ($log) follows:" >&2
  cat "$log" >&2
  echo "install-deps: correct what apt names above (network, package sources, disk space), and run $0 again" >&2
  exit 1
}
run_apt update -q
run_apt install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
