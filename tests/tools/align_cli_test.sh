#!/usr/bin/env bash
# drel-align on files made with sox: a broadband reference, and a microphone
# that hears it 250 ms later, quieter, on a clock 100 ppm slower. The last
# line must give the delay and the drift; bad invocations must fail clearly.
# Usage: align_cli_test.sh <drel-align binary>
set -euo pipefail
bin=$1
work=$(mktemp -d /tmp/drel-align-cli-XXXXXX)
trap 'rm -rf "$work"' EXIT

sox -q -n -r 48000 -c 1 -b 32 -e floating-point "$work/ref.wav" synth 20 pinknoise vol 0.3 \
    tremolo 3 90
# speed 1.0001 plays the reference 100 ppm fast into the microphone's clock.
sox -q "$work/ref.wav" "$work/mic.wav" pad 0.25 vol 0.5 speed 1.0001 rate -v 48000 trim 0 20
sox -q -n -r 16000 -c 1 "$work/other_rate.wav" synth 1 sine 440

"$bin" "$work/mic.wav" "$work/ref.wav" "$work/out.wav" --max-delay 500 >"$work/stdout"
last=$(tail -n 1 "$work/stdout")
echo "drel-align: $last"
[[ $last =~ ^delay\ (-?[0-9.]+)\ ms,\ drift\ (-?[0-9.]+)\ ppm$ ]] ||
    { echo "FAIL: last line '$last'"; exit 1; }
delay=${BASH_REMATCH[1]}
drift=${BASH_REMATCH[2]}
# The delay has drifted by 20 s x 100 ppm = 2 ms by the end.
awk -v d="$delay" -v p="$drift" 'BEGIN { exit !(d > 246 && d < 251 && p > 80 && p < 120) }' ||
    { echo "FAIL: delay $delay ms, drift $drift ppm; wanted about 248 ms and 100 ppm"; exit 1; }
[ "$(soxi -r "$work/out.wav" 2>/dev/null)" = 48000 ] &&
    [ "$(soxi -s "$work/out.wav" 2>/dev/null)" = "$(soxi -s "$work/mic.wav" 2>/dev/null)" ] ||
    { echo "FAIL: out.wav is not at the microphone's rate and length"; exit 1; }

expect_fail() { # expect_fail CODE ARGS...
    local want=$1
    shift
    set +e
    "$bin" "$@" >/dev/null 2>"$work/stderr"
    local got=$?
    set -e
    [ "$got" = "$want" ] && [ -s "$work/stderr" ] ||
        { echo "FAIL: drel-align $* exited $got (wanted $want with a message)"; exit 1; }
}
expect_fail 2 "$work/mic.wav" "$work/ref.wav"
expect_fail 2 "$work/mic.wav" "$work/ref.wav" "$work/x.wav" --max-delay 0
expect_fail 2 "$work/mic.wav" "$work/ref.wav" "$work/x.wav" --bogus
expect_fail 1 "$work/missing.wav" "$work/ref.wav" "$work/x.wav"
expect_fail 1 "$work/mic.wav" "$work/other_rate.wav" "$work/x.wav"
echo "drel-align: line format, estimates and refusals as expected"
