// echo_cancel: drel's capture as the far-end reference of a real echo
// canceller (speexdsp).
//
// Far-end audio (speech and music) plays through the audio server while drel
// captures the system output. A simulated room turns what the speakers play
// into the "microphone" signal (delayed, attenuated, filtered) and adds a
// near-end talker. The canceller runs twice on the same microphone: with
// drel's capture as its reference, and with no reference (silence). The echo
// return loss enhancement (ERLE) of each is printed, and the microphone, the
// reference and the cancelled output are written as WAV files.
//
//   echo_cancel [--far speech.wav] [--near talker.wav] [--out DIR]
//
// Without --far / --near, synthetic stand-ins are used. WAV inputs are mixed
// to mono and must be at the capture rate.
#include <drel.h>

#include <pulse/simple.h>
#include <sndfile.h>
#include <speex/speex_echo.h>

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
constexpr double kSeconds = 9.0;     // length of the far-end program
constexpr double kNearStart = 6.0;   // the near-end talker starts here (double talk)
constexpr double kMeasureFrom = 2.0; // ERLE after convergence, before double talk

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
    Signal ref(reference.begin() + static_cast<std::ptrdiff_t>(start),
               reference.begin() + static_cast<std::ptrdiff_t>(start + n));

    // The microphone: the room's echo of what the speakers played, plus the
    // near-end talker from kNearStart on.
    Signal mic = room(ref, rate);
    const auto near_from = static_cast<std::size_t>(kNearStart * rate);
    for (std::size_t i = near_from; i < n; ++i) {
        mic[i] += near[(i - near_from) % near.size()];
    }

    const Signal with_ref = cancel(mic, ref, rate);
    const Signal without_ref = cancel(mic, Signal(n, 0.0f), rate);

    const auto from = static_cast<std::size_t>(kMeasureFrom * rate);
    const double mic_e = energy(mic, from, near_from);
    auto erle = [&](const Signal &out) {
        return 10.0 * std::log10(mic_e / energy(out, from, near_from));
    };
    std::printf("capture: far end found %.1f ms into the reference stream\n",
                1000.0 * start / rate);
    std::printf("ERLE with drel's reference: %.1f dB\n", erle(with_ref));
    std::printf("ERLE without a reference:   %.1f dB\n", erle(without_ref));

    const bool wrote = write_wav(out_dir + "/mic.wav", rate, mic) &&
                       write_wav(out_dir + "/reference.wav", rate, ref) &&
                       write_wav(out_dir + "/output.wav", rate, with_ref);
    if (!wrote) {
        std::fprintf(stderr, "echo_cancel: cannot write the WAV files into %s\n", out_dir.c_str());
        return 1;
    }
    std::printf("wrote %s/mic.wav, reference.wav, output.wav\n", out_dir.c_str());
    return 0;
}
