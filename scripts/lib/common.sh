# Shared by the scripts: repository root, package installs, build helpers.
# shellcheck shell=bash

DREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DREL_JOBS=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# macos or linux: which of the scripts' paths to take.
drel_platform() {
    case $(uname -s) in
    Darwin) echo macos ;;
    *) echo linux ;;
    esac
}

# Installs the Debian packages that are missing; as non-root, prints the
# command to run instead and fails.
drel_need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
    echo "Installing ${missing[*]} ..." >&2
    export DEBIAN_FRONTEND=noninteractive
    drel_apt install -y --no-install-recommends "${missing[@]}" >/dev/null ||
        { drel_apt update >/dev/null && drel_apt install -y --no-install-recommends "${missing[@]}" >/dev/null; }
}

# apt-get that waits for another package manager (a fresh machine often runs
# unattended upgrades at boot) instead of failing on its lock, and says so.
DREL_APT_LOCK_TIMEOUT=${DREL_APT_LOCK_TIMEOUT:-900}
drel_apt() {
    if command -v fuser >/dev/null &&
        fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; then
        echo "Waiting for another package manager to finish (up to ${DREL_APT_LOCK_TIMEOUT} s) ..." >&2
    fi
    apt-get -o DPkg::Lock::Timeout="$DREL_APT_LOCK_TIMEOUT" "$@"
}

# Packages every build and test run needs.
DREL_BUILD_PACKAGES=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev sox
    libpulse-dev pulseaudio pulseaudio-utils libsndfile1-dev libboost-dev libjack-jackd2-dev
    libspeexdsp-dev espeak-ng shellcheck libkissfft-dev libsamplerate0-dev)

# The Python package: built and tested in a virtual environment that sees
# Debian's NumPy, pytest and setuptools (no package index needed).
DREL_PYTHON_PACKAGES=(python3 python3-venv python3-pip python3-numpy python3-pytest
    python3-setuptools python3-wheel util-linux)

# The PipeWire server the real-server tests and the soak also run against.
DREL_PIPEWIRE_PACKAGES=(pipewire pipewire-bin pipewire-pulse wireplumber dbus)

# Where ccache is installed (scripts/test installs it), every CMake build
# the scripts start (the packages' and the cross builds too) compiles through
# it. Paths count from the checkout, so clean clones anywhere share one cache:
# CI builds the same sources eight ways on every run.
drel_use_ccache() {
    command -v ccache >/dev/null 2>&1 || return 0
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="$DREL_ROOT" CCACHE_NOHASHDIR=1
}
drel_use_ccache

# drel_ctest <log> [ctest args...]: runs ctest, keeps everything it printed
# in <log> and shows the failing tests' output and the summary. On failure it
# ends with each failure's first lines, so that a CI page showing only the
# last lines of a run still says why.
drel_ctest() {
    local log=$1 status=0
    shift
    ctest "$@" --output-on-failure --timeout 300 >"$log" 2>&1 || status=$?
    grep -vE '^ *(Start|[0-9]+/[0-9]+ Test) ' "$log" | grep -v '^$' || true
    if [ "$status" -ne 0 ]; then
        echo "== why (the first lines of each failure; all of it in $log):"
        grep -A3 -E ': Failure$' "$log" | cut -c1-600 | head -60 || true
    fi
    return "$status"
}

# drel_build <build-dir> [cmake args...]: configure and build, warnings as
# errors (our own builds only; a user's build never fails over a warning).
drel_build() {
    local dir=$1
    shift
    cmake -S "$DREL_ROOT" -B "$dir" -DDREL_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$DREL_JOBS" >/dev/null
}
