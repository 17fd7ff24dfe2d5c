#!/usr/bin/env bash
# drel-capture from the outside: help, bad usage, no server, and a real
# recording of a played sound on a private server, matched to what was played.
# Usage: capture_cli_test.sh <drel-capture> <source dir>
set -euo pipefail
tool=$1
src=$2
work=$(mktemp -d /tmp/drel-cli-XXXXXX)
trap '"$src/scripts/private-pulse" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_exit() { # expect_exit CODE CMD...
    local want=$1
    shift
    set +e
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    set -e
    [ "$got" -eq "$want" ] || fail "$* exited $got, wanted $want: $(cat "$work/err")"
}

expect_exit 0 "$tool" --help
grep -q "^Usage: drel-capture" "$work/out" || fail "help text"
expect_exit 2 "$tool" --bogus
expect_exit 2 "$tool" -d -1 "$work/x.wav"
expect_exit 2 "$tool" a.wav b.wav

# No server: the library's own message and its exit code.
PULSE_SERVER=unix:$work/nothing-here expect_exit 3 "$tool" -d 0.1 "$work/x.wav"
grep -q "AudioHardwareCreateProcessTap failed (OSStatus=" "$work/err" || fail "create message"

eval "$("$src/scripts/private-pulse" start "$work/server" | grep '^export')"

# Nothing playing: exact zeros, and the warning that names the permission key.
expect_exit 0 "$tool" -d 0.3 "$work/silence.wav"
grep -q "NSAudioCaptureUsageDescription" "$work/err" || fail "zeros warning"

# A tone played while recording is found again, exactly.
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 1 sine 440 vol 0.3 \
    synth 1 sine amod 3 50
# The tone starts a second in, so a slow start (sanitizer builds) cannot miss it.
"$tool" -q -d 3 -r "$work/tone.wav" "$work/capture.wav" 2>"$work/err" &
pid=$!
sleep 1
paplay "$work/tone.wav"
wait "$pid" || fail "capture exited $?"
grep -q "rate 48000 Hz, 144000 samples, 3.00 s" "$work/err" || fail "summary: $(cat "$work/err")"
grep -Eq "correlation 0\.99[0-9]*|correlation 1\.0" "$work/err" || fail "match: $(cat "$work/err")"

# Raw float32 on standard output.
"$tool" -q -d 0.5 - >"$work/raw.f32" 2>/dev/null
[ "$(stat -c %s "$work/raw.f32")" -eq $((24000 * 4)) ] || fail "raw output size"
echo "drel-capture: all checks passed"
