// drel-align: aligns a recorded reference with a recorded microphone, frame
// by frame exactly as a live host would (no look-ahead), and writes the
// aligned reference.
//
//   drel-align MIC.wav REFERENCE.wav OUT.wav [--max-delay MS]
//
// Both files are taken to start at the same instant and must share a rate;
// multichannel files are mixed to mono. OUT.wav is mono float at the
// microphone's rate and length. The last line printed is the final estimate:
//   delay D ms, drift P ppm
#include <drel_align.h>

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sound {
    std::vector<float> samples;
    int rate = 0;
};

bool read_mono(const char *path, Sound &out) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "drel-align: cannot read %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    out.rate = info.samplerate;
    out.samples.assign(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)), 0.0f);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += frames[i * channels + c];
        }
        out.samples[i] = sum / static_cast<float>(channels);
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: drel-align MIC.wav REFERENCE.wav OUT.wav [--max-delay MS]\n"
                         "  --max-delay MS  largest delay searched, 1..5000 (default 1000)\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<const char *> files;
    int max_delay = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max-delay") == 0 && i + 1 < argc) {
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < 1 || v > 5000) {
                std::fprintf(stderr, "drel-align: --max-delay takes 1..5000 ms, not '%s'\n",
                             argv[i]);
                return 2;
            }
            max_delay = static_cast<int>(v);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 3) {
        return usage();
    }

    Sound mic, ref;
    if (!read_mono(files[0], mic) || !read_mono(files[1], ref)) {
        return 1;
    }
    if (mic.rate != ref.rate) {
        std::fprintf(stderr, "drel-align: %s is at %d Hz, %s at %d Hz: resample one first\n",
                     files[0], mic.rate, files[1], ref.rate);
        return 1;
    }
    drel_aligner *al = nullptr;
    if (drel_align_create(mic.rate, max_delay, &al) != DREL_ALIGN_OK) {
        std::fprintf(stderr, "drel-align: %d Hz is outside 8000..192000 Hz\n", mic.rate);
        return 1;
    }
    const auto frame = static_cast<std::size_t>(drel_align_frame_length(al));

    // Frame by frame: the reference up to the end of the microphone frame,
    // then the frame. The last partial frame is padded with silence.
    std::vector<float> out(mic.samples.size() + frame, 0.0f);
    std::vector<float> mic_frame(frame);
    std::size_t pushed = 0;
    for (std::size_t at = 0; at < mic.samples.size(); at += frame) {
        const std::size_t due = std::min(ref.samples.size(), at + frame);
        if (due > pushed) {
            drel_align_push_reference(al, ref.samples.data() + pushed,
                                      static_cast<int32_t>(due - pushed));
            pushed = due;
        }
        const std::size_t n = std::min(frame, mic.samples.size() - at);
        std::fill(mic_frame.begin(), mic_frame.end(), 0.0f);
        std::copy_n(mic.samples.begin() + static_cast<std::ptrdiff_t>(at), n, mic_frame.begin());
        drel_align_process(al, mic_frame.data(), out.data() + at);
    }
    drel_align_status st{};
    drel_align_get_status(al, &st);
    drel_align_destroy(al);

    SF_INFO info{};
    info.samplerate = mic.rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(files[2], SFM_WRITE, &info);
    const auto length = static_cast<sf_count_t>(mic.samples.size());
    if (f == nullptr || sf_write_float(f, out.data(), length) != length) {
        std::fprintf(stderr, "drel-align: cannot write %s: %s\n", files[2], sf_strerror(f));
        if (f != nullptr) {
            sf_close(f);
        }
        return 1;
    }
    sf_close(f);
    if (st.locked == 0) {
        std::fprintf(stderr,
                     "drel-align: no delay found: the microphone never clearly heard the "
                     "reference; %s is silence\n",
                     files[2]);
    }
    std::printf("delay %.2f ms, drift %.1f ppm\n", st.delay_ms, st.drift_ppm);
    return 0;
}
