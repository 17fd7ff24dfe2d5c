// Reads the reference history at a moving, fractional position: the
// reference the microphone heard, resampled by libsamplerate at a ratio that
// follows the clock drift and steers the read position slowly onto the
// target the delay tracker gives. A canceller's filter tolerates a slow
// glide of its echo path, not a jitter: the steering is gentle, and only a
// large error (a new device) makes the reader jump.
#pragma once

#include "sample_history.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace drel::align {

class DriftReader {
  public:
    // `frame`: outputs per call. `max_ratio_ppm`: the furthest the read rate
    // may stray from 1 (drift and steering together).
    DriftReader(int rate, std::size_t frame, int max_ratio_ppm);
    ~DriftReader();
    DriftReader(const DriftReader &) = delete;
    DriftReader &operator=(const DriftReader &) = delete;

    // Writes `frame` samples to out, reading `history` from where the first
    // should come from (`target`, a fractional sample count) at `drift`
    // reference samples per output sample beyond 1. When the resampler would
    // need samples the history does not hold yet (a delay shorter than its
    // filter's reach), copies the newest whole samples instead.
    void read(const SampleHistory &history, double target, double drift, float *out);

    // Where the last frame's first sample came from (a fractional sample count).
    double start() const { return start_; }

    // Reference samples the resampler reads beyond the one it outputs.
    double latency() const { return kLatency; }

  private:
    static constexpr double kLatency = 24.0;

    SRC_STATE_tag *resampler_ = nullptr;
    int rate_;
    std::size_t frame_;
    double max_ratio_;
    std::int64_t next_input_ = 0; // next history sample to feed
    double position_ = 0;         // where the next output comes from
    double ratio_ = 1;            // input samples per output, last used
    double start_ = 0;
    bool started_ = false;
    bool steering_ = false;
    std::vector<float> input_;
};

} // namespace drel::align
