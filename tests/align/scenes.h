// The scenes the aligner is judged on, shared by the test and the benchmark.
#pragma once

#include "scenario.h"

#include <vector>

namespace drel::align::test {

// A scene names only what it varies; the rest keeps the defaults in Scene, so it is 20 s of speech
// without drift, noise, jump or gap unless a field says otherwise. Fields must be named in the
// order Scene declares them.
inline std::vector<Scene> evaluation_scenes() {
    std::vector<Scene> s;
    auto add = [&](Scene x) { s.push_back(x); };
    add({.name = "speech 0 ms", .delay_ms = 0});
    add({.name = "speech+music 40 ms", .program = Program::SpeechOverMusic, .delay_ms = 40});
    // Drift adds up over the run: 100 ppm for 35 s moves the delay by 3.5 ms, and 300 ppm by 10.5
    // ms.
    add({.name = "speech 250 ms +100 ppm", .delay_ms = 250, .drift_ppm = 100, .seconds = 35});
    add({.name = "speech+music 700 ms -100 ppm",
         .program = Program::SpeechOverMusic,
         .delay_ms = 700,
         .drift_ppm = -100,
         .seconds = 35});
    add({.name = "speech 1000 ms +300 ppm", .delay_ms = 1000, .drift_ppm = 300, .seconds = 35});
    add({.name = "speech+music 250 ms -300 ppm",
         .program = Program::SpeechOverMusic,
         .delay_ms = 250,
         .drift_ppm = -300,
         .seconds = 35});
    add({.name = "music 120 ms", .program = Program::Music, .delay_ms = 120});
    add({.name = "near-end noise 250 ms", .delay_ms = 250, .noise = 0.01});
    add({.name = "double talk 180 ms +50 ppm",
         .delay_ms = 180,
         .drift_ppm = 50,
         .double_talk = true});
    add({.name = "far-end silences 300 ms +100 ppm",
         .delay_ms = 300,
         .drift_ppm = 100,
         .far_silences = true});
    // 30 s leaves 20 s after the jump to lock again and be measured on the new delay.
    add({.name = "jump 60 -> 220 ms at 10 s",
         .delay_ms = 60,
         .drift_ppm = 50,
         .seconds = 30,
         .jump_at = 10,
         .jump_to_ms = 220});
    add({.name = "reference gap 1 s at 8 s", .delay_ms = 150, .gap_at = 8, .gap_seconds = 1});
    return s;
}

} // namespace drel::align::test
