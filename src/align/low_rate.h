// Brings a stream down to about 4 kHz for the delay search: a fourth-order
// Butterworth low-pass, then every `factor`-th sample. Speech and music keep
// most of their correlation below 2 kHz, and the search over a second of
// delays stays cheap.
#pragma once

#include "sample_history.h"

#include <cstddef>

namespace drel::align {

class LowRate {
  public:
    // `factor` >= 1: the rate divisor. Low-pass at 0.8 of the new Nyquist.
    explicit LowRate(int factor);

    // Filters x and appends every factor-th sample to `out`.
    void feed(const float *x, std::size_t n, SampleHistory &out);

  private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
        double z1 = 0, z2 = 0;
        double run(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    Biquad stages_[2];
    int factor_;
    int phase_ = 0;
};

} // namespace drel::align
