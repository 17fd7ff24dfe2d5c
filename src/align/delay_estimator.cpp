#include "delay_estimator.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace drel::align {

namespace {

kiss_fft_cpx *as_kiss(std::complex<float> *p) {
    return reinterpret_cast<kiss_fft_cpx *>(p);
}

} // namespace

DelayEstimator::DelayEstimator(std::size_t window, std::size_t max_lag)
    : window_(window), max_lag_(max_lag) {
    n_ = 64;
    while (n_ < window + max_lag + 1) {
        n_ <<= 1;
    }
    forward_ = kiss_fftr_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
    inverse_ = kiss_fftr_alloc(static_cast<int>(n_), 1, nullptr, nullptr);
    if (forward_ == nullptr || inverse_ == nullptr) {
        kiss_fftr_free(forward_);
        kiss_fftr_free(inverse_);
        throw std::bad_alloc();
    }
    const std::size_t bins = n_ / 2 + 1;
    time_.assign(n_, 0.0f);
    mic_spec_.assign(bins, {});
    ref_spec_.assign(bins, {});
    cross_.assign(bins, {});
    mic_power_.assign(bins, 0.0);
    ref_power_.assign(bins, 0.0);
}

DelayEstimator::~DelayEstimator() {
    kiss_fftr_free(forward_);
    kiss_fftr_free(inverse_);
}

void DelayEstimator::reset() {
    std::fill(cross_.begin(), cross_.end(), std::complex<double>{});
    std::fill(mic_power_.begin(), mic_power_.end(), 0.0);
    std::fill(ref_power_.begin(), ref_power_.end(), 0.0);
    primed_ = false;
}

// Between samples: the smoothed cross-spectrum's phase, once the whole-sample
// shift is taken out, falls along a line whose slope is the remaining
// fraction. A peak fitted on the correlation itself is biased by where the
// true delay falls between samples, and that bias would sweep as the
// clocks drift, faking a wobble of the drift; the phase slope is not.
double DelayEstimator::fraction(std::size_t shift) const {
    const double step = 2 * std::numbers::pi / static_cast<double>(n_);
    // Bins well inside the low-pass band, where the phase is clean.
    const std::size_t top = cross_.size() / 2;
    const std::complex<double> turn = std::polar(1.0, step * static_cast<double>(shift));
    std::complex<double> unshift = 1.0;
    double num = 0, den = 0;
    for (std::size_t k = 1; k < top; ++k) {
        unshift *= turn;
        const double w = std::norm(cross_[k]) / (mic_power_[k] * ref_power_[k] + 1e-30);
        const double omega = step * static_cast<double>(k);
        num += w * omega * std::arg(cross_[k] * unshift);
        den += w * omega * omega;
    }
    // The phase runs as -omega * (shift + fraction); the lag is the
    // segments' offset minus that shift.
    return den > 0 ? std::clamp(num / den, -1.0, 1.0) : 0.0;
}

DelayEstimate DelayEstimator::estimate(const SampleHistory &mic, const SampleHistory &ref,
                                       std::int64_t end, std::int64_t ref_offset,
                                       std::size_t separation) {
    const auto w = static_cast<std::int64_t>(window_);
    const auto span = static_cast<std::int64_t>(window_ + max_lag_);

    std::fill(time_.begin(), time_.end(), 0.0f);
    mic.read(end - w, window_, time_.data());
    kiss_fftr(forward_, time_.data(), as_kiss(mic_spec_.data()));

    std::fill(time_.begin(), time_.end(), 0.0f);
    ref.read(end + ref_offset - span, window_ + max_lag_, time_.data());
    kiss_fftr(forward_, time_.data(), as_kiss(ref_spec_.data()));

    const double a = primed_ ? kSmoothing : 1.0;
    primed_ = true;
    double floor = 0;
    for (std::size_t k = 0; k < cross_.size(); ++k) {
        const std::complex<double> m(mic_spec_[k]), x(ref_spec_[k]);
        cross_[k] += a * (std::conj(m) * x - cross_[k]);
        mic_power_[k] += a * (std::norm(m) - mic_power_[k]);
        ref_power_[k] += a * (std::norm(x) - ref_power_[k]);
        floor += mic_power_[k] * ref_power_[k];
    }
    // A small floor keeps empty bins (above the low-pass) from weighing in.
    floor = 1e-6 * floor / static_cast<double>(cross_.size()) + 1e-30;
    for (std::size_t k = 0; k < cross_.size(); ++k) {
        const double norm = std::sqrt(mic_power_[k] * ref_power_[k] + floor);
        mic_spec_[k] = std::complex<float>(cross_[k] / norm);
    }
    kiss_fftri(inverse_, as_kiss(mic_spec_.data()), time_.data());

    // time_[j] pairs mic sample i with reference sample i + j within the
    // segments: lag = max_lag - j.
    auto at_lag = [&](std::size_t lag) { return std::fabs(time_[max_lag_ - lag]); };
    std::size_t best = 0;
    for (std::size_t lag = 1; lag <= max_lag_; ++lag) {
        if (at_lag(lag) > at_lag(best)) {
            best = lag;
        }
    }
    float runner_up = 0;
    for (std::size_t lag = 0; lag <= max_lag_; ++lag) {
        const std::size_t distance = lag > best ? lag - best : best - lag;
        if (distance > separation) {
            runner_up = std::max(runner_up, at_lag(lag));
        }
    }
    DelayEstimate out;
    const double peak = at_lag(best);
    out.lag = static_cast<double>(best) + fraction(max_lag_ - best);
    out.confidence = peak > 0 ? std::clamp(1.0 - runner_up / peak, 0.0, 1.0) : 0.0;
    return out;
}

} // namespace drel::align
