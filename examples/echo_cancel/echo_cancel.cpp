// echo_cancel: drel's capture as the far-end reference of a real echo
// canceller (speexdsp), aligned with the microphone by drel_align.
//
// Far-end audio (speech and music) plays through the audio server while drel
// captures the system output. A simulated room turns what the speakers play
// into the "microphone" signal: heard 250 ms later (output buffering, a
// Bluetooth speaker), on a microphone whose clock runs 100 ppm slow, weaker,
// duller, with reflections; a near-end talker joins later. drel_align turns
// the capture into a reference aligned with that microphone, frame by frame
// as a live host would. The canceller runs on the same microphone with the
// aligned reference, with the capture as it is (raw), with no reference, and
// with the reference exactly aligned (known here because the room is
// simulated). The echo return loss enhancement (ERLE) of each is
// printed, and the microphone, the aligned reference and the cancelled
// output are written as WAV files.
//
//   echo_cancel [--far speech.wav] [--near talker.wav] [--out DIR]
//
// Without --far / --near, synthetic stand-ins are used. WAV inputs are mixed
// to mono and must be at the capture rate.
#include <drel.h>
#include <drel_align.h>

#include <pulse/simple.h>
#include <sndfile.h>
#include <speex/speex_echo.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Signal = std::vector<float>;

constexpr int kFrame = 480;          // 10 ms at 48 kHz
constexpr int kFilterLength = 4800;  // 100 ms of echo tail
constexpr double kSeconds = 14.0;    // length of the far-end program
constexpr double kNearStart = 11.0;  // the near-end talker starts here (double talk)
constexpr double kMeasureFrom = 5.0; // ERLE after convergence, before double talk
constexpr double kBulkDelay = 0.250; // from the capture to the room, seconds
// The microphone's clock against the output's: 100 ppm slow, so it takes
// 10000 samples in the time the output plays 10001.
constexpr spx_uint32_t kClockNum = 10001, kClockDen = 10000;

bool read_wav(const std::string &path, int rate, Signal &out) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "echo_cancel: cannot read %s\n", path.c_str());
        return false;
    }
    if (info.samplerate != rate) {
        std::fprintf(stderr, "echo_cancel: %s is %d Hz, the capture runs at %d Hz\n", path.c_str(),
                     info.samplerate, rate);
        sf_close(f);
        return false;
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    out.assign(static_cast<std::size_t>(info.frames), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (int c = 0; c < info.channels; ++c) {
            out[i] +=
                frames[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)] /
                static_cast<float>(info.channels);
        }
    }
    return true;
}

bool write_wav(const std::string &path, int rate, const Signal &x) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        return false;
    }
    sf_write_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
    return true;
}

// Music: a slow progression of soft chords.
Signal music(std::size_t n, int rate) {
    const double roots[] = {220.0, 174.6, 261.6, 196.0};
    Signal x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double root = roots[static_cast<std::size_t>(t / 1.5) % 4];
        double v = 0;
        for (double ratio : {1.0, 1.25, 1.5, 2.0}) {
            v += std::sin(2 * std::numbers::pi * root * ratio * t);
        }
        x[i] = static_cast<float>(0.05 * v);
    }
    return x;
}

// A stand-in for speech: noise shaped by a syllable-rate envelope.
Signal babble(std::size_t n, int rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Signal x(n);
    float low = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3.7 * t + seed));
        low += 0.2f * (noise(rng) - low); // darker than white
        x[i] = static_cast<float>(0.3 * envelope) * low;
    }
    return x;
}

// The room: the speaker's sound reaches the microphone 15 ms later, weaker,
// duller, with a few reflections.
Signal room(const Signal &speaker, int rate) {
    struct Tap {
        double ms;
        float gain;
    };
    const Tap taps[] = {{15.0, 0.40f}, {19.0, 0.18f}, {27.0, -0.10f}, {41.0, 0.06f}, {63.0, 0.03f}};
    Signal out(speaker.size(), 0.0f);
    for (const Tap &tap : taps) {
        const auto d = static_cast<std::size_t>(tap.ms * rate / 1000.0);
        for (std::size_t i = d; i < out.size(); ++i) {
            out[i] += tap.gain * speaker[i - d];
        }
    }
    float state = 0; // one-pole low-pass
    for (float &v : out) {
        state += 0.5f * (v - state);
        v = state;
    }
    return out;
}

// Plays a mono signal on the default sink, paced by the server.
void play(const Signal &x, int rate, bool &ok) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 1};
    int error = 0;
    pa_simple *s = pa_simple_new(nullptr, "drel echo_cancel", PA_STREAM_PLAYBACK, nullptr,
                                 "far end", &format, nullptr, nullptr, &error);
    if (s == nullptr) {
        ok = false;
        return;
    }
    ok = pa_simple_write(s, x.data(), x.size() * sizeof(float), &error) == 0 &&
         pa_simple_drain(s, &error) == 0;
    pa_simple_free(s);
}

std::vector<spx_int16_t> to_pcm16(const float *x, std::size_t n) {
    std::vector<spx_int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = std::clamp(x[i], -1.0f, 32767.0f / 32768.0f);
        out[i] = static_cast<spx_int16_t>(std::lrint(v * 32768.0f));
    }
    return out;
}

// Runs speexdsp's canceller over the whole microphone signal.
Signal cancel(const Signal &mic, const Signal &reference, int rate) {
    SpeexEchoState *st = speex_echo_state_init(kFrame, kFilterLength);
    int r = rate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    Signal out(mic.size(), 0.0f);
    std::vector<spx_int16_t> e(kFrame);
    for (std::size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
        const auto m = to_pcm16(mic.data() + at, kFrame);
        const auto y = to_pcm16(reference.data() + at, kFrame);
        speex_echo_cancellation(st, m.data(), y.data(), e.data());
        for (int i = 0; i < kFrame; ++i) {
            out[at + static_cast<std::size_t>(i)] =
                static_cast<float>(e[static_cast<std::size_t>(i)]) / 32768.0f;
        }
    }
    speex_echo_state_destroy(st);
    return out;
}

// What the microphone samples: `x` from `delay` seconds on (silence before),
// resampled from the output's clock to the microphone's; `n` samples.
Signal on_mic_clock(const Signal &x, double delay, std::size_t n, int rate) {
    Signal delayed(static_cast<std::size_t>(delay * rate), 0.0f);
    delayed.insert(delayed.end(), x.begin(), x.end());
    int err = 0;
    const auto r = static_cast<spx_uint32_t>(rate);
    SpeexResamplerState *st =
        speex_resampler_init_frac(1, kClockNum, kClockDen, r, r, SPEEX_RESAMPLER_QUALITY_MAX, &err);
    speex_resampler_skip_zeros(st);
    Signal out(n, 0.0f);
    auto in_len = static_cast<spx_uint32_t>(delayed.size());
    auto out_len = static_cast<spx_uint32_t>(n);
    speex_resampler_process_float(st, 0, delayed.data(), &in_len, out.data(), &out_len);
    speex_resampler_destroy(st);
    return out;
}

// Runs the aligner over the microphone frame by frame, as a live host would:
// before each frame, the reference the output clock produced by its end.
bool align(const Signal &mic, const Signal &ref, int rate, Signal &aligned, double &delay_ms,
           double &drift_ppm) {
    drel_aligner *al = nullptr;
    if (drel_align_create(rate, 0, &al) != DREL_ALIGN_OK) {
        std::fprintf(stderr, "echo_cancel: the aligner does not take %d Hz\n", rate);
        return false;
    }
    const auto frame = static_cast<std::size_t>(drel_align_frame_length(al));
    aligned.assign(mic.size(), 0.0f);
    std::size_t pushed = 0;
    for (std::size_t at = 0; at + frame <= mic.size(); at += frame) {
        const auto due = std::min(ref.size(), (at + frame) * kClockNum / kClockDen);
        drel_align_push_reference(al, ref.data() + pushed, static_cast<int32_t>(due - pushed));
        pushed = due;
        drel_align_process(al, mic.data() + at, aligned.data() + at);
    }
    drel_align_status st{};
    drel_align_get_status(al, &st);
    drel_align_destroy(al);
    delay_ms = st.delay_ms;
    drift_ppm = st.drift_ppm;
    return true;
}

double energy(const Signal &x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        e += static_cast<double>(x[i]) * x[i];
    }
    return e;
}

} // namespace

int main(int argc, char **argv) {
    std::string far_path, near_path, out_dir = ".";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--far" || a == "--near" || a == "--out") && i + 1 < argc) {
            (a == "--far" ? far_path : a == "--near" ? near_path : out_dir) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: echo_cancel [--far WAV] [--near WAV] [--out DIR]\n");
            return 2;
        }
    }

    drel_context *ctx = nullptr;
    int32_t rate = 0;
    if (drel_create(nullptr, &rate, nullptr, &ctx) != DREL_OK) {
        std::fprintf(stderr, "echo_cancel: %s\n", drel_last_error(nullptr));
        return 1;
    }
    const auto n = static_cast<std::size_t>(kSeconds * rate);

    // The far-end program: speech over music (a short file repeats).
    Signal speech = babble(n, rate, 1), near = babble(n, rate, 2);
    if ((!far_path.empty() && !read_wav(far_path, rate, speech)) ||
        (!near_path.empty() && !read_wav(near_path, rate, near)) || speech.empty() ||
        near.empty()) {
        drel_destroy(ctx);
        return 1;
    }
    Signal far = music(n, rate);
    for (std::size_t i = 0; i < n; ++i) {
        far[i] += 0.8f * speech[i % speech.size()];
    }

    // Capture the reference while the far end plays.
    if (drel_start(ctx) != DREL_OK) {
        std::fprintf(stderr, "echo_cancel: %s\n", drel_last_error(ctx));
        drel_destroy(ctx);
        return 1;
    }
    Signal reference;
    std::vector<float> buf(32768);
    bool played = false;
    std::thread player(play, std::cref(far), rate, std::ref(played));
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(kSeconds * 1000) + 600);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int32_t got = drel_read_f32(ctx, buf.data(), static_cast<int32_t>(buf.size()));
        reference.insert(reference.end(), buf.begin(), buf.begin() + std::max(got, 0));
    }
    player.join();
    drel_stop(ctx);
    drel_destroy(ctx);
    if (!played) {
        std::fprintf(stderr, "echo_cancel: could not play the far end on the audio server\n");
        return 1;
    }

    // Where the far end starts in the capture.
    const auto first = std::find_if(reference.begin(), reference.end(),
                                    [](float v) { return std::fabs(v) > 1e-4f; });
    const auto start = static_cast<std::size_t>(first - reference.begin());
    if (first == reference.end() || reference.size() < start + n) {
        std::fprintf(stderr, "echo_cancel: the capture does not hold the far end\n");
        return 1;
    }
    // The capture from the far end's start on, as a host would keep reading it.
    const Signal ref(reference.begin() + static_cast<std::ptrdiff_t>(start), reference.end());

    // The microphone: what the speakers played, 250 ms later, sampled on the
    // microphone's clock, through the room; the near-end talker from
    // kNearStart on.
    const Signal heard = on_mic_clock(ref, kBulkDelay, n, rate);
    Signal mic = room(heard, rate);
    const auto near_from = static_cast<std::size_t>(kNearStart * rate);
    for (std::size_t i = near_from; i < n; ++i) {
        mic[i] += near[(i - near_from) % near.size()];
    }

    Signal aligned;
    double delay_ms = 0, drift_ppm = 0;
    if (!align(mic, ref, rate, aligned, delay_ms, drift_ppm)) {
        return 1;
    }
    const Signal raw(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(n));
    const Signal with_aligned = cancel(mic, aligned, rate);
    const Signal with_raw = cancel(mic, raw, rate);
    const Signal with_exact = cancel(mic, heard, rate); // what only a simulation knows
    const Signal without_ref = cancel(mic, Signal(n, 0.0f), rate);

    const auto from = static_cast<std::size_t>(kMeasureFrom * rate);
    const double mic_e = energy(mic, from, near_from);
    auto erle = [&](const Signal &out) {
        return 10.0 * std::log10(mic_e / energy(out, from, near_from));
    };
    std::printf("capture: far end found %.1f ms into the reference stream\n",
                1000.0 * start / rate);
    std::printf("aligner: delay %.1f ms, drift %.1f ppm (the room: %.0f ms, %.0f ppm and 15 ms "
                "to the first tap)\n",
                delay_ms, drift_ppm, kBulkDelay * 1000,
                1e6 * (static_cast<double>(kClockNum) / kClockDen - 1));
    std::printf("ERLE with drel's reference, aligned: %.1f dB\n", erle(with_aligned));
    std::printf("ERLE with drel's reference, raw:     %.1f dB\n", erle(with_raw));
    std::printf("ERLE with the exactly aligned one:   %.1f dB\n", erle(with_exact));
    std::printf("ERLE without a reference:            %.1f dB\n", erle(without_ref));

    const bool wrote = write_wav(out_dir + "/mic.wav", rate, mic) &&
                       write_wav(out_dir + "/reference.wav", rate, aligned) &&
                       write_wav(out_dir + "/output.wav", rate, with_aligned);
    if (!wrote) {
        std::fprintf(stderr, "echo_cancel: cannot write the WAV files into %s\n", out_dir.c_str());
        return 1;
    }
    std::printf("wrote %s/mic.wav, reference.wav, output.wav\n", out_dir.c_str());
    return 0;
}
