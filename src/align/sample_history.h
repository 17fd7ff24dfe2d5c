// The newest samples of a stream, addressed by their count since the
// stream began. Reads of samples the history no longer holds, or does not
// hold yet, give zeros: to a correlator and a canceller both are silence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace drel::align {

class SampleHistory {
  public:
    // Holds at least `min_capacity` samples (rounded up to a power of two so
    // the index wraps with a mask). Allocates; everything after does not.
    explicit SampleHistory(std::size_t min_capacity) {
        std::size_t n = 1;
        while (n < min_capacity) {
            n <<= 1;
        }
        data_.assign(n, 0.0f);
        mask_ = n - 1;
    }

    // Samples that are not finite are kept as silence: one NaN must not
    // poison every estimate and output that reads it later.
    void push(const float *x, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            data_[static_cast<std::size_t>(written_ + static_cast<std::int64_t>(i)) & mask_] =
                std::isfinite(x[i]) ? x[i] : 0.0f;
        }
        written_ += static_cast<std::int64_t>(n);
    }

    void push(float x) {
        data_[static_cast<std::size_t>(written_) & mask_] = x;
        ++written_;
    }

    // Samples [from, from + n) into dst.
    void read(std::int64_t from, std::size_t n, float *dst) const {
        const std::int64_t oldest =
            std::max<std::int64_t>(0, written_ - static_cast<std::int64_t>(data_.size()));
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t at = from + static_cast<std::int64_t>(i);
            dst[i] =
                at >= oldest && at < written_ ? data_[static_cast<std::size_t>(at) & mask_] : 0.0f;
        }
    }

    std::int64_t written() const { return written_; }
    std::size_t capacity() const { return data_.size(); }

  private:
    std::vector<float> data_;
    std::size_t mask_ = 0;
    std::int64_t written_ = 0;
};

} // namespace drel::align
