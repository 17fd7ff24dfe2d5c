# Wine 10 for the Windows tests: Debian 12's Wine 8 has no loopback capture,
# so Wine runs inside a Debian 13 ("trixie") root kept outside the clone and
# reused by later runs. Needs root (debootstrap, chroot, bind mounts).
# shellcheck shell=bash

DREL_WINE_ROOT=${DREL_WINE_ROOT:-/var/cache/drel/wine-trixie}
DREL_WINE_PACKAGES=(wine wine64 pulseaudio-utils libpulse0)
_drel_wine_mounts=()

# Makes the root once; a root whose packages are all there is reused.
drel_wine_prepare() {
    if [ -e "$DREL_WINE_ROOT/.drel-ready" ]; then
        return 0
    fi
    drel_need_packages debootstrap
    echo "Making the Wine root in $DREL_WINE_ROOT (once per machine, about 2 min) ..." >&2
    rm -rf "$DREL_WINE_ROOT.tmp"
    mkdir -p "$(dirname "$DREL_WINE_ROOT")"
    debootstrap --variant=minbase --include=ca-certificates trixie "$DREL_WINE_ROOT.tmp" \
        http://deb.debian.org/debian >"$DREL_WINE_ROOT.log" 2>&1 ||
        { tail -20 "$DREL_WINE_ROOT.log" >&2; return 1; }
    chroot "$DREL_WINE_ROOT.tmp" /bin/sh -c "dpkg --add-architecture i386 >/dev/null 2>&1; \
        apt-get update -o DPkg::Lock::Timeout=900 && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -o DPkg::Lock::Timeout=900 --no-install-recommends ${DREL_WINE_PACKAGES[*]}" \
        >>"$DREL_WINE_ROOT.log" 2>&1 || { tail -20 "$DREL_WINE_ROOT.log" >&2; return 1; }
    # Never delete through a bind mount of /dev or /sys left by a killed run.
    if grep -q " $DREL_WINE_ROOT/" /proc/mounts; then
        echo "Something is still mounted under $DREL_WINE_ROOT; unmount it first" >&2
        return 1
    fi
    rm -rf "$DREL_WINE_ROOT"
    mv "$DREL_WINE_ROOT.tmp" "$DREL_WINE_ROOT"
    touch "$DREL_WINE_ROOT/.drel-ready"
}

# drel_wine_mount DIR...: /proc, /sys, /dev and the given folders (same path
# inside); undone by drel_wine_unmount, which the caller traps on exit.
drel_wine_mount() {
    local dir
    mountpoint -q "$DREL_WINE_ROOT/proc" && umount -l "$DREL_WINE_ROOT/proc"
    mount -t proc proc "$DREL_WINE_ROOT/proc" && _drel_wine_mounts+=("$DREL_WINE_ROOT/proc")
    for dir in /sys /dev /dev/pts "$@"; do
        mkdir -p "$DREL_WINE_ROOT$dir"
        mountpoint -q "$DREL_WINE_ROOT$dir" && umount -l "$DREL_WINE_ROOT$dir" # a killed run's
        mount --bind "$dir" "$DREL_WINE_ROOT$dir" && _drel_wine_mounts+=("$DREL_WINE_ROOT$dir")
    done
}

drel_wine_unmount() {
    local i
    for ((i = ${#_drel_wine_mounts[@]} - 1; i >= 0; i--)); do
        umount "${_drel_wine_mounts[$i]}" 2>/dev/null || umount -l "${_drel_wine_mounts[$i]}" || true
    done
    _drel_wine_mounts=()
}

# drel_wine_env SCRATCH SOCKET: the environment Wine runs in.
drel_wine_env() {
    local scratch=$1 socket=$2
    echo "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=$scratch XDG_RUNTIME_DIR=$scratch \
WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all PULSE_SERVER=unix:$socket"
}

# drel_wine_run SCRATCH SOCKET COMMAND...: runs a command inside the root.
drel_wine_run() {
    local scratch=$1 socket=$2
    shift 2
    # shellcheck disable=SC2046
    chroot "$DREL_WINE_ROOT" $(drel_wine_env "$scratch" "$socket") "$@"
}

# drel_wine_boot SCRATCH SOCKET: a fresh prefix with PulseAudio as its driver.
drel_wine_boot() {
    local scratch=$1 socket=$2
    drel_wine_run "$scratch" "$socket" wineboot -i >/dev/null 2>&1
    drel_wine_run "$scratch" "$socket" wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f \
        >/dev/null 2>&1
    drel_wine_run "$scratch" "$socket" wineserver -w
}
