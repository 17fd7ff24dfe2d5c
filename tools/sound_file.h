// Sound files for drel-capture: writing the capture as a mono float WAV
// file, reading a reference back as mono. libsndfile does it where it is
// installed; on Windows the system's own multimedia file I/O (mmio) does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace drel::tools {

class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter(); // finishes the file
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // Creates `path` for mono float32 samples at `rate`; on failure false and
    // the reason in `error`.
    bool open(const std::string &path, int rate, std::string &error);
    bool write(const float *samples, std::size_t n);

  private:
    struct File;
    File *file_ = nullptr;
};

// The file's frames, each the mean of its channels; false and the reason in
// `error` when it cannot be read.
bool read_wav_mono(const std::string &path, std::vector<float> &out, std::string &error);

} // namespace drel::tools
