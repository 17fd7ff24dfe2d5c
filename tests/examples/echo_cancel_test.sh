#!/usr/bin/env bash
# The echo-cancellation example on a private server with real speech from
# espeak-ng, the echo 250 ms late on a clock 100 ppm off: drel's reference,
# aligned by drel_align, must buy a clear echo reduction; as captured, it
# cannot.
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
aligned=$(sed -n 's/^ERLE with drel.s reference, aligned: *\(-\?[0-9.]*\) dB/\1/p' "$work/out.txt")
raw=$(sed -n 's/^ERLE with drel.s reference, raw: *\(-\?[0-9.]*\) dB/\1/p' "$work/out.txt")
without=$(sed -n 's/^ERLE without a reference: *\(-\?[0-9.]*\) dB/\1/p' "$work/out.txt")
exact=$(sed -n 's/^ERLE with the exactly aligned one: *\(-\?[0-9.]*\) dB/\1/p' "$work/out.txt")
for f in mic reference output; do [ -s "$work/$f.wav" ] || { echo "FAIL: $f.wav missing"; exit 1; }; done
awk -v a="$aligned" -v r="$raw" -v o="$without" 'BEGIN { exit !(a - o >= 10 && a - r >= 10) }' ||
    { echo "FAIL: ERLE $aligned dB aligned vs $raw dB raw and $without dB without: under 10 dB better"; exit 1; }
echo "echo cancellation: $aligned dB with drel's reference aligned ($exact dB exactly aligned)," \
    "$raw dB raw, $without dB without"
