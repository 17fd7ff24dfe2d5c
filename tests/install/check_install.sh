#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds the examples against
# it both ways — find_package(drel CONFIG) and pkg-config — then runs them on
# a private audio server.
# Usage: check_install.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d /tmp/drel-install-XXXXXX)
trap '"$src/scripts/private-pulse" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libdrel.so.0.*' | head -1)
[ -n "$lib" ] || fail "no versioned library installed"
readelf -d "$lib" | grep -q 'SONAME.*libdrel.so.0\]' || fail "soname is not libdrel.so.0"
[ -f "$prefix/include/drel.h" ] || fail "header not installed"

# CMake package.
cmake -S "$src/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
    fail "find_package(drel CONFIG) failed"
cmake --build "$work/cmake-build" >/dev/null || fail "examples do not build against the package"

# pkg-config.
pcdir=$(dirname "$(find "$prefix" -name drel.pc | head -1)")
PKG_CONFIG_PATH="$pcdir" pkg-config --exact-version="$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion drel)" drel ||
    fail "drel.pc unusable"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/pull_loop.c" -o "$work/pull_loop_pc" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs drel) -lm || fail "pkg-config build"

eval "$("$src/scripts/private-pulse" start "$work/server" | grep '^export')"
libdir=$(dirname "$lib")
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/pull_loop" 0.3 | grep -q "samples" || fail "pull_loop (cmake)"
LD_LIBRARY_PATH="$libdir" "$work/pull_loop_pc" 0.3 | grep -q "samples" || fail "pull_loop (pkg-config)"
echo "install: package, pkg-config and both example builds work"
