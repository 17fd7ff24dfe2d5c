#!/usr/bin/env bash
# The macOS paths of scripts/demo and scripts/test, as far as Linux can run
# them: the platform is told apart, a capture's report is judged (heard,
# only zeros, failed), and the scripts are shellcheck-clean.
# Usage: macos_paths_test.sh <source-dir>
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/drel-macos-paths-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
expect() { # expect "what" <command that succeeds when it holds>
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; status=1; fi
}

# shellcheck source=../../scripts/lib/common.sh
source "$src/scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/macos.sh
source "$src/scripts/lib/macos.sh"

mkdir "$work/darwin"
printf '#!/bin/sh\necho Darwin\n' >"$work/darwin/uname"
chmod +x "$work/darwin/uname"
expect "Linux is linux" test "$(drel_platform)" = linux
expect "Darwin is macos" test "$(PATH="$work/darwin:$PATH" drel_platform)" = macos

judge() { # judge <report> -> "<status> <first words of the verdict>"
    printf '%s\n' "$1" >"$work/log"
    local out rc=0
    out=$(drel_macos_judge "$work/log") || rc=$?
    echo "$rc $out"
}
heard="rate 48000 Hz, 144000 samples, 3.00 s, peak -12.5 dBFS, RMS -30.1 dBFS -> capture.wav"
zeros="rate 48000 Hz, 144000 samples, 3.00 s, peak -inf dBFS, RMS -inf dBFS -> capture.wav
warning: the capture holds nothing but exact zeros. Nothing may be playing; on macOS it is what a missing System Audio Recording permission gives."
quiet="rate 48000 Hz, 144000 samples, 3.00 s, peak -96.0 dBFS, RMS -110.0 dBFS -> capture.wav"
failed="drel-capture: AudioHardwareCreateProcessTap failed (OSStatus=560947818)
drel-capture ended with exit status 3"
old_os="drel-capture: Core Audio Process Tap requires macOS 14.2+
drel-capture ended with exit status 3"
expect "a capture that heard the sound passes" grep -q "^0 the capture heard the sound (peak -12.5 dBFS)" <<<"$(judge "$heard")"
expect "exact zeros are a skip that names the permission" \
    grep -q "^2 .*System Audio Recording permission" <<<"$(judge "$zeros")"
expect "a capture too quiet fails" grep -q "^1 the capture is too quiet" <<<"$(judge "$quiet")"
expect "a failed capture fails with its report" grep -q "^1 the capture failed" <<<"$(judge "$failed")"
expect "a macOS before 14.2 is a skip that says so" grep -q "^2 this macOS has no process taps" <<<"$(judge "$old_os")"

# A capture that fails must not end the script before the verdict.
mkdir "$work/bin"
printf '#!/bin/sh\necho "drel-capture: Core Audio Process Tap requires macOS 14.2+" >&2\nexit 3\n' \
    >"$work/bin/drel-capture"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/afplay"
chmod +x "$work/bin/drel-capture" "$work/bin/afplay"
recorded=$(PATH="$work/bin:$PATH" bash -c "set -euo pipefail; source '$src/scripts/lib/macos.sh'
    drel_macos_record drel-capture 1 sound.aiff '$work/out.wav' '$work/log' && echo recorded")
expect "a failed capture still reaches the verdict" test "$recorded" = recorded

if command -v shellcheck >/dev/null; then
    expect "shellcheck: demo, test, lib/macos.sh" \
        shellcheck -e SC1091 "$src/scripts/demo" "$src/scripts/test" "$src/scripts/lib/macos.sh"
fi
exit $status
