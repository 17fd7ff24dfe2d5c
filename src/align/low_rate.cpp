#include "low_rate.h"

#include <cmath>
#include <numbers>

namespace drel::align {

LowRate::LowRate(int factor) : factor_(factor) {
    // Bilinear-transform Butterworth sections (Q of the two poles of a
    // fourth-order filter), cutoff as a fraction of the input rate.
    const double cutoff = 0.4 / factor;
    const double k = std::tan(std::numbers::pi * cutoff);
    const double qs[2] = {0.54119610, 1.30656296};
    for (int s = 0; s < 2; ++s) {
        const double norm = 1.0 / (1.0 + k / qs[s] + k * k);
        Biquad &b = stages_[s];
        b.b0 = k * k * norm;
        b.b1 = 2 * b.b0;
        b.b2 = b.b0;
        b.a1 = 2 * (k * k - 1) * norm;
        b.a2 = (1 - k / qs[s] + k * k) * norm;
    }
}

void LowRate::feed(const float *x, std::size_t n, SampleHistory &out) {
    for (std::size_t i = 0; i < n; ++i) {
        // Not-finite input counts as silence (the filter would keep it forever).
        double v = stages_[1].run(stages_[0].run(std::isfinite(x[i]) ? x[i] : 0.0f));
        // Denormals would slow the filter to a crawl through long silence.
        if (std::fabs(v) < 1e-25) {
            v = 0;
            stages_[0].z1 = stages_[0].z2 = stages_[1].z1 = stages_[1].z2 = 0;
        }
        if (++phase_ == factor_) {
            phase_ = 0;
            out.push(static_cast<float>(v));
        }
    }
}

} // namespace drel::align
