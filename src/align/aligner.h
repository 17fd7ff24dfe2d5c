// The aligner behind the C interface: low-rate copies of both streams for
// the delay search, the tracker that holds the delay, and the reader that
// hands out the reference at the delay and drift found.
#pragma once

#include "delay_estimator.h"
#include "delay_tracker.h"
#include "drift_estimator.h"
#include "drift_reader.h"
#include "low_rate.h"
#include "sample_history.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drel::align {

struct Status {
    double delay_ms = 0, drift_ppm = 0, confidence = 0;
    bool locked = false;
};

class Aligner {
  public:
    // Allocates everything (throws std::bad_alloc); nothing after does.
    Aligner(int rate, int max_delay_ms);

    std::size_t frame() const { return frame_; }
    void push_reference(const float *x, std::size_t n);
    void process(const float *mic, float *aligned);
    Status status() const;

  private:
    void maybe_estimate();
    void measure_drift();
    double mean_square(const SampleHistory &h, std::int64_t from, std::size_t n);

    int rate_;
    std::size_t frame_;
    int factor_;
    double low_rate_;
    std::size_t window_, max_lag_, hop_;
    double lead_;

    // The aligned output at the low rate too: what the fine drift
    // measurement learns the echo path from.
    SampleHistory reference_, reference_low_, mic_low_, aligned_low_;
    LowRate reference_filter_, mic_filter_, aligned_filter_;
    DelayEstimator estimator_;
    DelayTracker tracker_;
    DriftEstimator drift_;
    int moves_seen_ = 0;
    // The reader's delay (lead included) at the start of each recent frame,
    // NaN where it produced silence.
    std::vector<double> given_;
    std::int64_t frames_ = 0, last_drift_ = 0;
    DriftReader reader_;
    std::vector<float> scratch_;

    bool started_ = false;
    std::int64_t offset_ = 0; // reference count of the microphone's sample 0
    std::int64_t mic_count_ = 0;
    std::int64_t last_estimate_ = 0, last_end_ = -1, last_active_ = 0;
    // The smoothed loudness of the estimates and its moment in time.
    double label_energy_ = 0, label_moment_ = 0;
};

} // namespace drel::align
