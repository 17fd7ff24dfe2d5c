// Synthetic echo scenes for the aligner, judged by a real canceller
// (speexdsp's): a far-end program played on one clock, heard by a
// microphone on another, through a room, after a delay.
#pragma once

#include <string>
#include <vector>

namespace drel::align::test {

using Signal = std::vector<float>;

enum class Program { Speech, SpeechOverMusic, Music };

struct Scene {
    std::string name;
    Program program = Program::Speech;
    double delay_ms = 0;
    double drift_ppm = 0; // the reference's clock against the microphone's
    double seconds = 20;
    double noise = 0;          // near-end noise, RMS
    bool double_talk = false;  // a near-end talker over the middle third
    bool far_silences = false; // the far end pauses 3 s in every 8
    double jump_at = -1;       // the delay changes here (s) ...
    double jump_to_ms = 0;     // ... to this
    double gap_at = -1;        // reference zeros here (s), audio still played
    double gap_seconds = 0;
};

struct Rendered {
    int rate = 48000;
    Signal reference; // as the capture delivers it, on the reference clock
    Signal mic;       // on the microphone's clock
    Signal echo;      // the echo part of mic
    Signal near;      // the near-end part of mic
    Signal oracle;    // the reference exactly aligned to mic
    Signal raw;       // the reference as captured, sample for sample
    // The reference exactly aligned at the first delay throughout (in a jump
    // scene, the old path after the jump).
    Signal oracle_before_jump;
};

Rendered render(const Scene &scene, int rate = 48000);

// The true delay (ms) at microphone time t (s).
double true_delay_ms(const Scene &scene, double t);

struct Outcome {
    Signal aligned;
    // The exactly aligned reference on the frames the aligner has locked,
    // following the path it follows (the old one until it re-locks after a
    // jump), silence before its first lock: the best any aligner that locks
    // when this one does can give.
    Signal oracle;
    double delay_ms = 0, drift_ppm = 0;
    bool locked = false;
    double worst_locked_delay_error_ms = 0; // after settling, see run_aligner
    // Seconds until the reported delay first came within 1 ms of the truth,
    // from the start and from the jump (-1: never).
    double found_after = -1, refound_after = -1;
};

// Feeds the aligner as a live host would: before each microphone frame, the
// reference produced on its own clock up to the frame's end. The delay error
// is tracked from `settle_s` on (and from the jump + settle_s).
Outcome run_aligner(const Scene &scene, const Rendered &r, double settle_s = 5.0);

// speexdsp's canceller, 200 ms filter, 10 ms frames; ERLE in dB over the
// echo from `from_s` to the end, the near end taken out of the residual.
double erle_db(const Rendered &r, const Signal &reference, double from_s);

// When the ERLE is measured: after 5 s of far-end activity (after the jump).
double measure_from(const Scene &scene);

} // namespace drel::align::test
