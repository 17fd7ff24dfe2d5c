#!/usr/bin/env bash
# A machine with only a compiler, CMake and the platform's audio client
# library: configure and build succeed, and each optional part left out says
# why. GoogleTest, Benchmark and Boost are hidden from find_package; pkg-config
# sees libpulse alone.
# Usage: configure_without_optional.sh <source-dir>
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/drel-nodeps-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/pc"
pcfile=$(pkg-config --variable=pcfiledir libpulse)/libpulse.pc
ln -s "$pcfile" "$work/pc/"

PKG_CONFIG_LIBDIR="$work/pc" PKG_CONFIG_PATH="" \
    cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DDREL_BUILD_BENCH=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; echo "FAIL: configure without the optional dependencies"; exit 1; }

status=0
for reason in "GoogleTest not found" "the benchmarks are not built" "drel-capture is not built" \
    "echo_cancel is not built"; do
    if grep -q -- "$reason" "$work/configure.log"; then
        echo "ok   says: $reason"
    else
        echo "FAIL no message: $reason"
        status=1
    fi
done
cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 ||
    { tail -20 "$work/build.log"; echo "FAIL: build without the optional dependencies"; exit 1; }
[ -e "$work/build/libdrel.so.0" ] || { echo "FAIL: no libdrel.so.0"; status=1; }
echo "ok   built: $(cd "$work/build" && ls libdrel.so* | tr '\n' ' ')"
exit $status
