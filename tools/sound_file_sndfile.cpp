/*
 * Writes and reads sound files through libsndfile, which converts samples to float and handles the
 * headers. A writer holds its handle from a successful open until its destructor closes it, and
 * write relies on that handle. Reading loads all frames at once, closes the file, then averages
 * the channels.
 */
#include "sound_file.h"

#include <sndfile.h>

namespace drel::tools {

struct WavWriter::File {
    SNDFILE *sf;
};

bool WavWriter::open(const std::string &path, int rate, std::string &error) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) {
        // With no handle to ask, a null argument fetches the error of the failed open.
        error = sf_strerror(nullptr);
        return false;
    }
    file_ = new File{sf};
    return true;
}

bool WavWriter::write(const float *samples, std::size_t n) {
    return sf_write_float(file_->sf, samples, static_cast<sf_count_t>(n)) ==
           static_cast<sf_count_t>(n);
}

WavWriter::~WavWriter() {
    if (file_ != nullptr) {
        sf_close(file_->sf);
        delete file_;
    }
}

bool read_wav_mono(const std::string &path, std::vector<float> &out, std::string &error) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    // Sized by the frames actually delivered, so a file shorter than its header says yields fewer
    // samples, not trailing silence.
    out.assign(static_cast<std::size_t>(got), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += frames[i * channels + c];
        }
        out[i] = sum / static_cast<float>(channels);
    }
    return true;
}

} // namespace drel::tools
