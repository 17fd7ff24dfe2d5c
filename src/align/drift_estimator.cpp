#include "drift_estimator.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

namespace drel::align {

namespace {

// Pairs arrive ten times a second: a memory of about 30 s, as the tracker's.
constexpr double kForget = 1.0 - 1.0 / 300.0;
// The filter's step (NLMS, normalised): near-end sound and noise only
// jitter the filter, and it learns a path within a few seconds.
constexpr float kStep = 0.2f;
// A floor under the reference's power per tap (about -60 dBFS): quieter
// stretches teach the filter slowly rather than throw it about.
constexpr double kQuietPower = 1e-6;
// Hops of far-end sound before the filter's spectrum is worth comparing: a
// filter still converging turns its phase as it grows, which pairs would
// read as a drift.
constexpr int kLearnHops = 60;
// Weight of a hop's spectrum in the far end's recent excitation.
constexpr float kExcitationSmoothing = 0.3f;
// The band used: below the low-rate filter's cut-off (0.8 of the Nyquist
// frequency), as a fraction of the low rate.
constexpr double kTopBand = 0.38;
// A first fit over the lowest bins only, where the phase cannot wrap even
// when the basis is several samples per pair out (before the tracker's
// slope is known, at 300 ppm: about 2.5 low-rate samples).
constexpr double kCoarseBand = 0.06;

kiss_fft_cpx *as_kiss(std::complex<float> *p) {
    return reinterpret_cast<kiss_fft_cpx *>(p);
}

} // namespace

DriftEstimator::DriftEstimator(std::size_t taps, std::size_t hop, std::size_t apart, double rate)
    : taps_(taps), hop_(hop), apart_(apart),
      pair_seconds_(static_cast<double>(hop * apart) / rate) {
    n_ = 64;
    while (n_ < 2 * taps) {
        n_ <<= 1;
    }
    bins_ = static_cast<std::size_t>(kTopBand * static_cast<double>(n_));
    filter_.assign(taps, 0.0f);
    input_.assign(taps + hop, 0.0f);
    target_.assign(hop, 0.0f);
    time_.assign(n_, 0.0f);
    window_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        window_[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                 static_cast<double>(n_)));
    }
    spec_.assign(n_ / 2 + 1, {});
    excitation_.assign(bins_, 0.0f);
    ring_.assign((apart + 1) * bins_, {});
    ring_excitation_.assign((apart + 1) * bins_, 0.0f);
    ring_given_.assign(apart + 1, 0.0);
    ring_end_.assign(apart + 1, 0);
    ring_valid_.assign(apart + 1, 0);
    sum_.assign(bins_, {});
    // Last: nothing after it may throw and leave it behind.
    forward_ = kiss_fftr_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
    if (forward_ == nullptr) {
        throw std::bad_alloc();
    }
}

DriftEstimator::~DriftEstimator() {
    kiss_fftr_free(forward_);
}

void DriftEstimator::reset() {
    std::fill(filter_.begin(), filter_.end(), 0.0f);
    std::fill(excitation_.begin(), excitation_.end(), 0.0f);
    learnt_ = 0;
    std::fill(ring_valid_.begin(), ring_valid_.end(), 0);
    std::fill(sum_.begin(), sum_.end(), std::complex<double>{});
    pairs_ = 0;
}

double DriftEstimator::omega(std::size_t k) const {
    return 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
}

void DriftEstimator::rebase(double delta) {
    // Each pair's phase runs as -omega * (true change - basis change): a
    // basis larger by delta turns every bin by omega * delta.
    for (std::size_t k = 1; k <= bins_; ++k) {
        sum_[k - 1] *= std::polar(1.0, omega(k) * delta);
    }
    basis_ += delta / pair_seconds_;
}

void DriftEstimator::set_basis(double slope) {
    rebase((slope - basis_) * pair_seconds_);
}

double DriftEstimator::fit(std::size_t top) const {
    double num = 0, den = 0;
    for (std::size_t k = 1; k <= top; ++k) {
        const double w = std::abs(sum_[k - 1]);
        const double om = omega(k);
        num += w * om * std::arg(sum_[k - 1]);
        den += w * om * om;
    }
    return den > 0 ? -num / den : 0.0;
}

void DriftEstimator::learn(const SampleHistory &mic, const SampleHistory &aligned,
                           std::int64_t end) {
    const auto hop = static_cast<std::int64_t>(hop_);
    const auto taps = static_cast<std::int64_t>(taps_);
    aligned.read(end - hop - taps + 1, taps_ + hop_ - 1, input_.data());
    mic.read(end - hop, hop_, target_.data());
    // filter_[j] weighs the aligned sample j before the microphone's.
    double power = 0;
    for (std::size_t j = 0; j < taps_; ++j) {
        power += static_cast<double>(input_[j]) * input_[j];
    }
    for (std::size_t i = 0; i < hop_; ++i) {
        const float *x = &input_[i]; // x[taps - 1] is simultaneous with the mic sample
        if (i > 0) {
            const double in = x[taps_ - 1], out = input_[i - 1];
            power += in * in - out * out;
        }
        float y = 0;
        for (std::size_t j = 0; j < taps_; ++j) {
            y += filter_[j] * x[taps_ - 1 - j];
        }
        const double norm = std::max(power, 0.0) + kQuietPower * static_cast<double>(taps_);
        const auto g = static_cast<float>(kStep * (target_[i] - y) / norm);
        if (!std::isfinite(g)) {
            std::fill(filter_.begin(), filter_.end(), 0.0f);
            return;
        }
        for (std::size_t j = 0; j < taps_; ++j) {
            filter_[j] += g * x[taps_ - 1 - j];
        }
    }
}

void DriftEstimator::add(const SampleHistory &mic, const SampleHistory &aligned, std::int64_t end,
                         double given, bool steady, bool active) {
    const std::size_t slots = apart_ + 1;
    const std::size_t here = slot_;
    const std::size_t then = (slot_ + 1) % slots; // written `apart_` calls ago
    slot_ = then;
    ring_valid_[here] = 0;
    if (!steady) {
        // A jump or no lock: what the filter knows belongs to another path.
        std::fill(filter_.begin(), filter_.end(), 0.0f);
        learnt_ = 0;
        return;
    }
    if (!active) {
        return; // silence teaches nothing; the path holds
    }
    learn(mic, aligned, end);
    // The far end's spectrum over the newest samples, each hop's normalised.
    aligned.read(end - static_cast<std::int64_t>(n_), n_, time_.data());
    for (std::size_t i = 0; i < n_; ++i) {
        time_[i] *= window_[i];
    }
    kiss_fftr(forward_, time_.data(), as_kiss(spec_.data()));
    double level = 0;
    for (std::size_t k = 1; k <= bins_; ++k) {
        level += std::norm(spec_[k]);
    }
    if (level > 0) {
        for (std::size_t k = 1; k <= bins_; ++k) {
            excitation_[k - 1] +=
                kExcitationSmoothing *
                (static_cast<float>(std::norm(spec_[k]) / level) - excitation_[k - 1]);
        }
    }
    if (++learnt_ < kLearnHops) {
        return;
    }
    std::fill(time_.begin(), time_.end(), 0.0f);
    std::copy(filter_.begin(), filter_.end(), time_.begin());
    kiss_fftr(forward_, time_.data(), as_kiss(spec_.data()));
    std::complex<float> *now = &ring_[here * bins_];
    std::copy(spec_.begin() + 1, spec_.begin() + 1 + static_cast<std::ptrdiff_t>(bins_), now);
    float *excited_now = &ring_excitation_[here * bins_];
    std::copy(excitation_.begin(), excitation_.end(), excited_now);
    ring_given_[here] = given;
    ring_end_[here] = end;
    ring_valid_[here] = 1;

    // The filters' distance: `apart_` calls, give or take the part of a frame
    // by which a call can come late (frames need not hold whole hops).
    const std::int64_t span = end - ring_end_[then];
    const auto nominal = static_cast<std::int64_t>(hop_ * apart_);
    if (ring_valid_[then] == 0 ||
        std::llabs(span - nominal) > static_cast<std::int64_t>(hop_ / 2)) {
        return;
    }
    // The pair's phase: -omega * ((true change) - (reader's change)); turned
    // to -omega * ((true change) - basis change), the same for every pair.
    const std::complex<float> *past = &ring_[then * bins_];
    const double moved =
        given - ring_given_[then] -
        basis_ * pair_seconds_ * static_cast<double>(span) / static_cast<double>(nominal);
    const float *excited_past = &ring_excitation_[then * bins_];
    double total = 0;
    for (std::size_t k = 1; k <= bins_; ++k) {
        total += std::abs(std::complex<double>(now[k - 1])) *
                 std::abs(std::complex<double>(past[k - 1])) *
                 std::min(excited_now[k - 1], excited_past[k - 1]);
    }
    if (!(total > 0)) {
        return;
    }
    for (std::size_t k = 1; k <= bins_; ++k) {
        const std::complex<double> p =
            std::complex<double>(now[k - 1]) * std::conj(std::complex<double>(past[k - 1]));
        const double w = std::min(excited_now[k - 1], excited_past[k - 1]) / total;
        sum_[k - 1] = kForget * sum_[k - 1] + p * std::polar(w, -omega(k) * moved);
    }
    ++pairs_;
    if (ready()) {
        rebase(fit(std::max<std::size_t>(
            2, static_cast<std::size_t>(kCoarseBand * static_cast<double>(n_)))));
        rebase(fit(bins_));
    }
}

} // namespace drel::align
