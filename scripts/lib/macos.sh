# scripts/demo and scripts/test on a Mac: Xcode's command-line tools and CMake
# instead of Debian's packages; afplay plays, drel-capture records.
# shellcheck shell=bash

# Stops with what to install when a command is missing.
drel_macos_need() {
    local cmd missing=()
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null || missing+=("$cmd")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Missing: ${missing[*]}. Install Xcode's command-line tools (xcode-select --install)" \
        "and CMake (brew install cmake, or cmake.org)." >&2
    return 1
}

# Without the command-line tools /usr/bin/c++ is only a shim that offers to
# install them, and CMake fails obscurely: say it plainly instead.
drel_macos_need_compiler() {
    xcrun --find clang >/dev/null 2>&1 && return 0
    echo "No C++ compiler: install Xcode's command-line tools (xcode-select --install)." >&2
    return 1
}

# drel_macos_record <drel-capture> <seconds> <sound> <out.wav> <log>: records
# while afplay plays the sound; drel-capture's report goes to the log.
drel_macos_record() {
    local tool=$1 seconds=$2 sound=$3 out=$4 log=$5
    "$tool" -q -d "$seconds" "$out" 2>"$log" &
    local capture=$!
    sleep 0.5
    afplay "$sound" || echo "afplay $sound failed" >>"$log"
    # A failed capture is reported by drel_macos_judge, not by ending the script.
    wait "$capture" || echo "drel-capture ended with exit status $?" >>"$log"
}

# drel_macos_judge <log>: 0 when the capture heard the sound, 2 when it could
# not (only exact zeros, the System Audio Recording permission as a rule, or
# a macOS older than 14.2), 1 when it failed. Says which.
drel_macos_judge() {
    local log=$1
    if grep -q "requires macOS 14.2+" "$log"; then
        echo "this macOS has no process taps (they came with 14.2): nothing to capture here"
        return 2
    fi
    if grep -q "nothing but exact zeros" "$log"; then
        echo "the capture heard only exact zeros: macOS gives those when the app that runs" \
            "this script (the terminal) lacks the System Audio Recording permission." \
            "Allow it under System Settings > Privacy & Security > Screen & System Audio" \
            "Recording, then run again."
        return 2
    fi
    local peak
    peak=$(sed -n 's/.*peak \(-\{0,1\}[0-9.]*\) dBFS.*/\1/p' "$log" | tail -1)
    if [ -z "$peak" ]; then
        echo "the capture failed:"
        sed 's/^/    /' "$log"
        return 1
    fi
    if awk -v p="$peak" 'BEGIN { exit !(p > -60) }'; then
        echo "the capture heard the sound (peak $peak dBFS)"
        return 0
    fi
    echo "the capture is too quiet to have heard the sound (peak $peak dBFS)"
    return 1
}

# A sound every Mac has.
drel_macos_sound() {
    local s
    for s in /System/Library/Sounds/Glass.aiff /System/Library/Sounds/*.aiff; do
        [ -f "$s" ] && { echo "$s"; return 0; }
    done
    return 1
}
