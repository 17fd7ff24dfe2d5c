#include "delay_tracker.h"

#include <algorithm>
#include <cmath>

namespace drel::align {

namespace {

// Estimates arrive ten times a second: a memory of about 30 s.
constexpr double kForget = 1.0 - 1.0 / 300.0;
// Below this an estimate says nothing; at or above it, it may move the lock.
constexpr double kUseful = 0.1;
constexpr double kDecisive = 0.25;
// Confident estimates in a row needed to lock, or to move to a new delay.
constexpr int kToLock = 3;
constexpr int kToMove = 4;
// The slope is trusted once the points span this many seconds.
constexpr double kSlopeSpan = 3.0;

} // namespace

DelayTracker::DelayTracker(double tolerance, double max_slope)
    : tolerance_(tolerance), max_slope_(max_slope) {}

double DelayTracker::delay_at(double t) const {
    return mean_d_ + slope_ * (t - origin_ - mean_t_);
}

void DelayTracker::start_line(double t, double delay) {
    // A new device keeps the clocks it had: the slope survives a move.
    origin_ = t;
    first_ = t;
    s0_ = 1;
    s1_ = 0;
    s2_ = 0;
    sd_ = delay;
    std_ = 0;
    mean_t_ = 0;
    mean_d_ = delay;
}

void DelayTracker::pin_slope(double slope) {
    pinned_ = true;
    pinned_slope_ = std::clamp(slope, -max_slope_, max_slope_);
}

void DelayTracker::fit() {
    mean_t_ = s1_ / s0_;
    mean_d_ = sd_ / s0_;
    const double var = s2_ / s0_ - mean_t_ * mean_t_;
    if (var > 0 && s1_ / s0_ + origin_ - first_ >= 0.5 * kSlopeSpan) {
        const double cov = std_ / s0_ - mean_t_ * mean_d_;
        slope_ = std::clamp(cov / var, -max_slope_, max_slope_);
    }
}

void DelayTracker::add(double t, double delay, double confidence) {
    if (confidence < kUseful) {
        return;
    }
    confidence_ = confidence;
    const bool agrees = locked_ && std::fabs(delay - delay_at(t)) <= tolerance_;
    if (agrees) {
        candidate_count_ = 0;
        // Keep the times small: move the origin forward now and then.
        if (t - origin_ > 60.0) {
            const double shift = t - origin_;
            s2_ += -2 * shift * s1_ + shift * shift * s0_;
            std_ -= shift * sd_;
            s1_ -= shift * s0_;
            origin_ = t;
        }
        const double x = t - origin_;
        s0_ = kForget * s0_ + 1;
        s1_ = kForget * s1_ + x;
        s2_ = kForget * s2_ + x * x;
        sd_ = kForget * sd_ + delay;
        std_ = kForget * std_ + x * delay;
        fit();
        return;
    }
    if (confidence < kDecisive) {
        return;
    }
    if (candidate_count_ > 0 && std::fabs(delay - candidate_) <= tolerance_) {
        candidate_ += (delay - candidate_) / (candidate_count_ + 1);
        ++candidate_count_;
    } else {
        candidate_ = delay;
        candidate_count_ = 1;
    }
    if (candidate_count_ >= (locked_ ? kToMove : kToLock)) {
        start_line(t, candidate_); // the mean of the run that agreed
        moves_ += locked_ ? 1 : 0;
        locked_ = true;
        candidate_count_ = 0;
    }
}

} // namespace drel::align
