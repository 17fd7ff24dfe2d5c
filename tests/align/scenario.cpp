/*
 * Builds synthetic echo scenes, runs the aligner over them and scores the result with speexdsp's
 * echo canceller. render synthesises the far-end sound, passes it through a room model and
 * resamples it at a drifting, possibly jumping position to make the microphone signal, along with
 * references aligned by the known delay. run_aligner feeds that recording frame by frame, as two
 * clocks would deliver it, and compares the reported delay with true_delay_ms. erle_db then takes
 * the same Rendered and one candidate reference, so scores for different references can be
 * compared directly. Random seeds are fixed, so a scene renders the same way on each run.
 */
#include "scenario.h"

#include <drel_align.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace drel::align::test {

namespace {

// One-pole filtered noise shaped by two envelopes. The seed also shifts the envelope phases, so
// two seeds differ in rhythm as well as in noise.
Signal babble(std::size_t n, int rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Signal x(n);
    float low = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Syllables at about 4 a second, words and pauses at about 0.6.
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.7 * t + seed));
        // A bool used as a 0 or 1 factor: the sine has a period of about 3.2 s and stays above
        // -0.6 for about 2.3 s of it, leaving pauses of about 0.95 s.
        const double phrase = std::sin(2 * std::numbers::pi * 0.31 * t + 2.0 * seed) > -0.6;
        low += 0.2f * (noise(rng) - low);
        x[i] = static_cast<float>(0.5 * syllable * phrase) * low;
    }
    return x;
}

// A four-note chord whose root changes every 1.5 s and repeats after 6 s; at t = 4 s the index is
// 2, so the root is 261.6 Hz. The four partials sum to at most 4, which keeps the output within
// 0.16.
Signal music(std::size_t n, int rate) {
    const double roots[] = {220.0, 174.6, 261.6, 196.0};
    Signal x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double root = roots[static_cast<std::size_t>(t / 1.5) % 4];
        const double beat = 0.6 + 0.4 * std::exp(-4.0 * std::fmod(t, 0.5));
        double v = 0;
        for (double ratio : {1.0, 1.25, 1.5, 2.0}) {
            v += std::sin(2 * std::numbers::pi * root * ratio * t);
        }
        x[i] = static_cast<float>(0.04 * beat * v);
    }
    return x;
}

// A band-limited read of x at a fractional index, as a converter on another
// clock would sample the same sound: a Blackman-windowed sinc of 64 taps,
// cut at 0.9 of the Nyquist frequency, tabulated at 1024 phases.
class Interpolator {
  public:
    // Row p holds the 64 weights for a read p/1024 of a sample past an integer index, with tap 31
    // on that index. The additional row at p = kPhases lets at() blend phase 1023 with a following
    // row.
    Interpolator() : table_((kPhases + 1) * kTaps) {
        for (int p = 0; p <= kPhases; ++p) {
            for (int t = 0; t < kTaps; ++t) {
                const double x = t - (kTaps / 2 - 1) - static_cast<double>(p) / kPhases;
                const double a = std::numbers::pi * kCut * x;
                const double sinc = x == 0 ? kCut : std::sin(a) / (std::numbers::pi * x);
                const double u = (x + kTaps / 2.0) / kTaps; // 0..1 over the span
                const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) +
                                      0.08 * std::cos(4 * std::numbers::pi * u);
                table_[static_cast<std::size_t>(p * kTaps + t)] = sinc * window;
            }
        }
    }

    // Splits pos into an integer index and a phase, then blends the two nearest table rows
    // linearly. For pos = 10.25, i is 10, p is 256, w is 0 and the taps start at index -21.
    // Samples outside x count as zero, so reads well before the start give silence.
    float at(const Signal &x, double pos) const {
        // floor rather than a plain cast, which would round negative positions towards zero and
        // make the fraction negative; -0.25 must give index -1 and fraction 0.75.
        const auto i = static_cast<std::int64_t>(std::floor(pos));
        const double f = (pos - static_cast<double>(i)) * kPhases;
        const auto p = static_cast<int>(f);
        const double w = f - p;
        const double *a = &table_[static_cast<std::size_t>(p * kTaps)];
        const double *b = a + kTaps;
        double v = 0;
        const std::int64_t first = i - (kTaps / 2 - 1);
        for (int t = 0; t < kTaps; ++t) {
            const std::int64_t k = first + t;
            if (k >= 0 && k < static_cast<std::int64_t>(x.size())) {
                v += x[static_cast<std::size_t>(k)] * (a[t] + w * (b[t] - a[t]));
            }
        }
        return static_cast<float>(v);
    }

  private:
    static constexpr int kTaps = 64, kPhases = 1024;
    static constexpr double kCut = 0.9;
    std::vector<double> table_;
};

// The room: -6 dB, duller, two reflections, then the microphone.
Signal room(const Signal &x, int rate) {
    struct Tap {
        double ms;
        float gain;
    };
    // Delay in milliseconds and gain; at 48 kHz the reflections land 336 and 1104 samples after
    // the direct sound. The direct path has no delay here, since render adds the scene's delay
    // when it resamples.
    const Tap taps[] = {{0.0, 0.5f}, {7.0, 0.2f}, {23.0, -0.1f}};
    Signal out(x.size(), 0.0f);
    for (const Tap &tap : taps) {
        const auto d = static_cast<std::size_t>(tap.ms * rate / 1000.0);
        for (std::size_t i = d; i < out.size(); ++i) {
            out[i] += tap.gain * x[i - d];
        }
    }
    const double k = 1.0 - std::exp(-2 * std::numbers::pi * 3800.0 / rate);
    float state = 0;
    for (float &v : out) {
        state += static_cast<float>(k) * (v - state);
        v = state;
    }
    // The microphone's converter: its anti-alias filter passes up to about
    // 19 kHz and nothing near the Nyquist frequency (an eighth-order
    // Butterworth low-pass).
    const double w = std::tan(std::numbers::pi * std::min(19000.0, 0.4 * rate) / rate);
    for (int section = 0; section < 4; ++section) {
        // Each section takes one conjugate pole pair of the Butterworth circle, with q running
        // from about 0.51 to 2.56. The sections filter out in place, one after another, so their
        // responses multiply.
        const double q = 1.0 / (2.0 * std::cos(std::numbers::pi * (2 * section + 1) / 16.0));
        const double norm = 1.0 / (1.0 + w / q + w * w);
        const double b0 = w * w * norm, b1 = 2 * b0, b2 = b0;
        const double a1 = 2 * (w * w - 1) * norm, a2 = (1 - w / q + w * w) * norm;
        double z1 = 0, z2 = 0;
        for (float &v : out) {
            const double y = b0 * v + z1;
            z1 = b1 * v - a1 * y + z2;
            z2 = b2 * v - a2 * y;
            v = static_cast<float>(y);
        }
    }
    return out;
}

std::vector<spx_int16_t> pcm16(const float *x, std::size_t n) {
    std::vector<spx_int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The upper clamp stops one step short of 1.0, because 32768 does not fit in 16 bits; -1.0
        // maps exactly to -32768.
        out[i] = static_cast<spx_int16_t>(
            std::lrint(std::clamp(x[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    }
    return out;
}

} // namespace

// The delay at microphone time t (s) of the path that starts at `base_ms`.
static double path_delay_ms(const Scene &scene, double base_ms, double t) {
    // A positive drift shortens the delay: at 10 ppm a 100 ms path is down to 99.9 ms after 10 s.
    // This must agree with the read position in render.
    return base_ms - scene.drift_ppm * 1e-6 * t * 1000.0;
}

// A negative jump_at means no jump. Drift counts from the start of the scene even after a jump, so
// jump_to_ms is the new path's delay extrapolated back to t = 0.
double true_delay_ms(const Scene &scene, double t) {
    return path_delay_ms(
        scene, scene.jump_at >= 0 && t >= scene.jump_at ? scene.jump_to_ms : scene.delay_ms, t);
}

// Scoring starts halfway through, but no earlier than 5 s. A jump replaces that rule with 10 s
// after the jump, to leave time for re-locking and for the canceller to adapt again.
double measure_from(const Scene &scene) {
    double from = std::max(5.0, scene.seconds / 2);
    if (scene.jump_at >= 0) {
        from = scene.jump_at + 10.0;
    }
    if (scene.far_silences) {
        from += 3.0; // one pause falls into the first seconds
    }
    return from;
}

Rendered render(const Scene &scene, int rate) {
    Rendered r;
    r.rate = rate;
    const double eps = scene.drift_ppm * 1e-6;
    const auto n = static_cast<std::size_t>(scene.seconds * rate);
    // The reference clock runs (1 + eps) times as fast as the microphone's. The added second gives
    // the interpolator samples to read ahead and covers a small negative drift.
    const auto n_ref = static_cast<std::size_t>(scene.seconds * rate * (1 + eps)) + rate;

    Signal played(n_ref, 0.0f);
    const Signal speech = babble(n_ref, rate, 1);
    const Signal tune = music(n_ref, rate);
    for (std::size_t i = 0; i < n_ref; ++i) {
        switch (scene.program) {
        case Program::Speech: played[i] = speech[i]; break;
        case Program::SpeechOverMusic: played[i] = 0.7f * speech[i] + tune[i]; break;
        case Program::Music: played[i] = tune[i]; break;
        }
        if (scene.far_silences && std::fmod(static_cast<double>(i) / rate, 8.0) >= 5.0) {
            played[i] = 0.0f;
        }
    }
    // The gap is cut from the copy only. The room still hears played, so the echo goes on while
    // the reference is silent.
    r.reference = played;
    if (scene.gap_at >= 0) {
        const auto from = static_cast<std::size_t>(scene.gap_at * rate);
        const auto to = std::min(n_ref, from + static_cast<std::size_t>(scene.gap_seconds * rate));
        std::fill(r.reference.begin() + static_cast<std::ptrdiff_t>(from),
                  r.reference.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
    }
    const Signal heard = room(played, rate);

    r.mic.assign(n, 0.0f);
    r.echo.assign(n, 0.0f);
    r.near.assign(n, 0.0f);
    r.oracle.assign(n, 0.0f);
    r.oracle_before_jump.assign(n, 0.0f);
    r.raw.assign(n, 0.0f);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(scene.noise));
    const Signal talker = scene.double_talk ? babble(n, rate, 5) : Signal();
    const Interpolator sampler;
    for (std::size_t m = 0; m < n; ++m) {
        const double t = static_cast<double>(m) / rate;
        const double base =
            scene.jump_at >= 0 && t >= scene.jump_at ? scene.jump_to_ms : scene.delay_ms;
        // Microphone sample m expressed as an index on the reference clock. At 48 kHz with 100 ms
        // and 10 ppm, m = 480000 gives 480004.8 - 4800 = 475204.8, which is the 99.9 ms that
        // path_delay_ms reports at 10 s.
        const double pos = (1 + eps) * static_cast<double>(m) - base * rate / 1000.0;
        r.echo[m] = sampler.at(heard, pos);
        r.oracle[m] = sampler.at(r.reference, pos);
        // Continues the old path past the jump, for run_aligner to use while the aligner still
        // holds the old delay.
        r.oracle_before_jump[m] = scene.jump_at >= 0 && t >= scene.jump_at
                                      ? sampler.at(r.reference, (1 + eps) * static_cast<double>(m) -
                                                                    scene.delay_ms * rate / 1000.0)
                                      : r.oracle[m];
        r.raw[m] = r.reference[m];
        float near = scene.noise > 0 ? noise(rng) : 0.0f;
        if (scene.double_talk && t >= scene.seconds / 3 && t < 2 * scene.seconds / 3) {
            near += 0.8f * talker[m];
        }
        // Kept apart from the echo so that erle_db can subtract it from the canceller's output.
        r.near[m] = near;
        r.mic[m] = r.echo[m] + near;
    }
    return r;
}

Outcome run_aligner(const Scene &scene, const Rendered &r, double settle_s) {
    Outcome out;
    drel_aligner *al = nullptr;
    if (drel_align_create(r.rate, 0, &al) != DREL_ALIGN_OK) {
        return out;
    }
    const auto frame = static_cast<std::size_t>(drel_align_frame_length(al));
    const double eps = scene.drift_ppm * 1e-6;
    out.aligned.assign(r.mic.size(), 0.0f);
    out.oracle.assign(r.mic.size(), 0.0f);
    std::size_t pushed = 0;
    for (std::size_t m = 0; m + frame <= r.mic.size(); m += frame) {
        // The reference samples due by the end of this microphone frame, computed from the running
        // total so that fractions of a sample are not lost. At 48 kHz and 100 ppm, most pushes are
        // 480 samples, but the 21st is 481, taking the total from 9600 to 10081.
        const auto due =
            std::min(r.reference.size(),
                     static_cast<std::size_t>((1 + eps) * static_cast<double>(m + frame)));
        drel_align_push_reference(al, r.reference.data() + pushed,
                                  static_cast<int32_t>(due - pushed));
        pushed = due;
        drel_align_process(al, r.mic.data() + m, out.aligned.data() + m);

        drel_align_status s{};
        drel_align_get_status(al, &s);
        const double t = static_cast<double>(m + frame) / r.rate;
        // The settling time starts again at a jump, so errors while the aligner moves to the new
        // delay do not count as locked errors.
        const double since = scene.jump_at >= 0 && t >= scene.jump_at ? t - scene.jump_at : t;
        if (s.locked && since >= settle_s) {
            out.worst_locked_delay_error_ms = std::max(
                out.worst_locked_delay_error_ms, std::fabs(s.delay_ms - true_delay_ms(scene, t)));
        }
        // A lock on a wrong delay does not count as found; the times below record the first frame
        // end at which the delay is within 1 ms.
        const bool right = s.locked && std::fabs(s.delay_ms - true_delay_ms(scene, t)) <= 1.0;
        if (right && out.found_after < 0) {
            out.found_after = t;
        }
        if (right && scene.jump_at >= 0 && t >= scene.jump_at && out.refound_after < 0) {
            out.refound_after = t - scene.jump_at;
        }
        // Frames without a lock stay zero in out.oracle, so the comparison reference is silent
        // there too.
        if (s.locked) {
            // Still on the path before the jump: nearer its delay than the new one's.
            const bool before = scene.jump_at >= 0 && t >= scene.jump_at &&
                                std::fabs(s.delay_ms - path_delay_ms(scene, scene.delay_ms, t)) <
                                    std::fabs(s.delay_ms - true_delay_ms(scene, t));
            const Signal &exact = before ? r.oracle_before_jump : r.oracle;
            std::copy_n(exact.begin() + static_cast<std::ptrdiff_t>(m), frame,
                        out.oracle.begin() + static_cast<std::ptrdiff_t>(m));
        }
        out.delay_ms = s.delay_ms;
        out.drift_ppm = s.drift_ppm;
        out.locked = s.locked != 0;
    }
    drel_align_destroy(al);
    return out;
}

// Runs the canceller over the whole recording but sums energies only from from_s on, so it has
// adapted by then. The filter spans r.rate / 5 samples, or 200 ms. The reference must be at least
// as long as r.mic, and a last partial frame is dropped.
double erle_db(const Rendered &r, const Signal &reference, double from_s) {
    const int frame = r.rate / 100;
    SpeexEchoState *st = speex_echo_state_init(frame, r.rate / 5);
    int rate = r.rate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<spx_int16_t> e(static_cast<std::size_t>(frame));
    const auto from = static_cast<std::size_t>(from_s * r.rate);
    double echo = 0, residual = 0;
    for (std::size_t at = 0; at + static_cast<std::size_t>(frame) <= r.mic.size(); at += frame) {
        const auto m = pcm16(r.mic.data() + at, static_cast<std::size_t>(frame));
        const auto y = pcm16(reference.data() + at, static_cast<std::size_t>(frame));
        speex_echo_cancellation(st, m.data(), y.data(), e.data());
        for (std::size_t i = 0; i < static_cast<std::size_t>(frame); ++i) {
            if (at + i < from) {
                continue;
            }
            // What remains after removing the known near-end sound is uncancelled echo plus any
            // damage to the near end, so a talker passed through intact costs nothing.
            const double left = e[i] / 32768.0 - r.near[at + i];
            echo += static_cast<double>(r.echo[at + i]) * r.echo[at + i];
            residual += left * left;
        }
    }
    speex_echo_state_destroy(st);
    // An echo energy 100 times the residual gives 20 dB; the floor avoids dividing by zero when
    // nothing is left.
    return 10.0 * std::log10(echo / std::max(residual, 1e-20));
}

} // namespace drel::align::test
