#!/usr/bin/env bash
# The echo-cancellation example on a private server with real speech from
# espeak-ng: drel's reference must buy a clear echo reduction.
# Usage: echo_cancel_test.sh <echo_cancel binary> <source dir>
set -euo pipefail
bin=$1
src=$2
work=$(mktemp -d /tmp/drel-aec-XXXXXX)
trap '"$src/scripts/private-pulse" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

speech() { # speech TEXT VOICE OUT
    espeak-ng -v "$2" -w "$work/raw.wav" "$1"
    sox -q "$work/raw.wav" -r 48000 -c 1 -b 32 -e floating-point "$3" rate -v
}
speech "The weather today is bright, with a light wind from the west, and rain later in the evening." en-us "$work/far.wav"
speech "Hello, can you hear me? I am talking from the near end of the call." en-gb "$work/near.wav"

eval "$("$src/scripts/private-pulse" start "$work/server" | grep '^export')"
"$bin" --far "$work/far.wav" --near "$work/near.wav" --out "$work" | tee "$work/out.txt"
with=$(sed -n 's/^ERLE with drel.s reference: \(-\?[0-9.]*\) dB/\1/p' "$work/out.txt")
without=$(sed -n 's/^ERLE without a reference: *\(-\?[0-9.]*\) dB/\1/p' "$work/out.txt")
for f in mic reference output; do [ -s "$work/$f.wav" ] || { echo "FAIL: $f.wav missing"; exit 1; }; done
awk -v w="$with" -v o="$without" 'BEGIN { exit !(w - o >= 10) }' ||
    { echo "FAIL: ERLE $with dB with the reference vs $without dB without: under 10 dB better"; exit 1; }
echo "echo cancellation: $with dB with drel's reference, $without dB without"
