// One delay estimate from the two low-rate streams: a generalised
// cross-correlation whose cross-spectrum is smoothed over successive
// estimates and weighted by the smoothed auto-spectra (SCOT weighting: a
// whitened correlation whose peak height reads like a coherence). Whitening
// keeps the peak sharp on speech and music alike; smoothing lets a peak
// stand out through near-end speech and noise.
#pragma once

#include "sample_history.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

struct kiss_fftr_state;

namespace drel::align {

struct DelayEstimate {
    double lag = 0;        // in low-rate samples, refined between samples
    double confidence = 0; // 1 - (best peak away from this one) / (this peak)
};

class DelayEstimator {
  public:
    // `window` microphone samples are correlated against delays 0..max_lag.
    DelayEstimator(std::size_t window, std::size_t max_lag);
    ~DelayEstimator();
    DelayEstimator(const DelayEstimator &) = delete;
    DelayEstimator &operator=(const DelayEstimator &) = delete;

    // Correlates mic[end - window, end) with ref[end + ref_offset - window -
    // max_lag, end + ref_offset): lag L pairs mic sample i with reference
    // sample i + ref_offset - L. Smoothing state advances with every call.
    // `separation`: low-rate samples around the peak ignored when looking
    // for the runner-up (reflections of the same echo).
    DelayEstimate estimate(const SampleHistory &mic, const SampleHistory &ref, std::int64_t end,
                           std::int64_t ref_offset, std::size_t separation);

    void reset();

    // Weight of the newest cross-spectrum against the history: the peak
    // follows a changed delay within a few estimates and still averages over
    // about 0.3 s.
    static constexpr double kSmoothing = 0.3;

  private:
    double fraction(std::size_t shift) const;

    std::size_t window_, max_lag_, n_;
    kiss_fftr_state *forward_ = nullptr;
    kiss_fftr_state *inverse_ = nullptr;
    std::vector<float> time_;
    std::vector<std::complex<float>> mic_spec_, ref_spec_;
    std::vector<std::complex<double>> cross_;
    std::vector<double> mic_power_, ref_power_;
    bool primed_ = false;
};

} // namespace drel::align
