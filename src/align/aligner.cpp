#include "aligner.h"

#include <drel_align.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace drel::align {

namespace {

constexpr double kLowRate = 4000.0;   // the delay search's rate, about
constexpr double kWindow = 0.5;       // seconds of microphone per estimate
constexpr double kHop = 0.1;          // seconds between estimates
constexpr double kSeparation = 0.025; // reflections of one echo lie within this
constexpr double kTolerance = 0.003;  // seconds an estimate may stray from the line
constexpr double kMaxDriftPpm = 1000; // beyond any real pair of clocks
// Far-end activity worth estimating on: reference above about -70 dBFS,
// and a microphone that hears anything at all.
constexpr double kReferenceFloor = 1e-7;
constexpr double kMicFloor = 1e-10;
// Parts of the window whose loudness places an estimate in time.
constexpr std::size_t kParts = 10;
// Estimates skipped (far-end silence) before the smoothing starts over.
constexpr std::size_t kPauseHops = 5;
// The drift's fine measurement: an echo path of 32 ms learnt at the low
// rate (the lead and the bulk of a room), compared with itself two seconds
// later.
constexpr std::size_t kDriftTaps = 128;
constexpr double kDriftApart = 2.0;
// How far the line's own slope may stray from the finer measurement before
// the finer one is distrusted (ppm): a few times the line's own scatter.
constexpr double kAgreePpm = 10;
// The most a steady reader's delay moves in a frame (samples): steering
// included, a jump excluded.
constexpr double kFrameStep = 2.0;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

Aligner::Aligner(int rate, int max_delay_ms)
    : rate_(rate), frame_(static_cast<std::size_t>(rate / 100)),
      factor_(std::max(1, static_cast<int>(std::lround(rate / kLowRate)))),
      low_rate_(static_cast<double>(rate) / factor_),
      window_(static_cast<std::size_t>(kWindow * low_rate_)),
      max_lag_(static_cast<std::size_t>(std::ceil(max_delay_ms * low_rate_ / 1000.0)) + 2),
      hop_(static_cast<std::size_t>(kHop * low_rate_)), lead_(DREL_ALIGN_LEAD_MS * rate / 1000.0),
      // The full-rate reference must reach back over the delay bound, plus
      // room for a reference pushed ahead of the microphone.
      reference_(
          static_cast<std::size_t>((max_delay_ms + 2000) * static_cast<double>(rate) / 1000)),
      reference_low_(max_lag_ + window_ + static_cast<std::size_t>(2.5 * low_rate_)),
      mic_low_(window_ + static_cast<std::size_t>(low_rate_)),
      aligned_low_(window_ + static_cast<std::size_t>(low_rate_)), reference_filter_(factor_),
      mic_filter_(factor_), aligned_filter_(factor_), estimator_(window_, max_lag_),
      tracker_(kTolerance * rate, kMaxDriftPpm * 1e-6 * rate),
      drift_(kDriftTaps, hop_, static_cast<std::size_t>(std::lround(kDriftApart / kHop)),
             low_rate_),
      given_(static_cast<std::size_t>(std::ceil((kHop + kDriftTaps / low_rate_) * 100)) + 8,
             std::numeric_limits<double>::quiet_NaN()),
      reader_(rate, frame_, static_cast<int>(kMaxDriftPpm * 1.5)), scratch_(max_lag_ + window_) {}

void Aligner::push_reference(const float *x, std::size_t n) {
    reference_.push(x, n);
    reference_filter_.feed(x, n, reference_low_);
}

double Aligner::mean_square(const SampleHistory &h, std::int64_t from, std::size_t n) {
    h.read(from, n, scratch_.data());
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        e += static_cast<double>(scratch_[i]) * scratch_[i];
    }
    return e / static_cast<double>(n);
}

void Aligner::maybe_estimate() {
    if (mic_low_.written() - last_estimate_ < static_cast<std::int64_t>(hop_)) {
        return;
    }
    last_estimate_ = mic_low_.written();
    const std::int64_t ref_shift = floor_div(offset_, factor_);
    const std::int64_t rest = offset_ - ref_shift * factor_;
    // The newest low-rate instant both streams have reached.
    const std::int64_t end = std::min(mic_low_.written(), reference_low_.written() - ref_shift);
    const auto window = static_cast<std::int64_t>(window_);
    if (end < window || end == last_end_) {
        return;
    }
    last_end_ = end;

    const bool locked = tracker_.locked();
    double far;
    if (locked) {
        // What the microphone could have heard of the reference in its window.
        const double t = static_cast<double>(end * factor_) / rate_;
        const auto lag = static_cast<std::int64_t>(tracker_.delay_at(t) / factor_);
        far = mean_square(reference_low_, end + ref_shift - window - lag, window_);
    } else {
        far = mean_square(reference_low_,
                          end + ref_shift - window - static_cast<std::int64_t>(max_lag_),
                          window_ + max_lag_);
    }
    const bool active =
        far >= kReferenceFloor && mean_square(mic_low_, end - window, window_) >= kMicFloor;
    if (!active) {
        return; // far-end silence (or a gap): hold
    }
    // After a pause the smoothed spectra describe the delay as it was before
    // it; with drift that is no longer the delay now. Start afresh.
    if (end - last_active_ > static_cast<std::int64_t>(kPauseHops * hop_)) {
        estimator_.reset();
        label_energy_ = label_moment_ = 0;
    }
    last_active_ = end;
    const DelayEstimate e = estimator_.estimate(mic_low_, reference_low_, end, ref_shift,
                                                static_cast<std::size_t>(kSeparation * low_rate_));
    // When the estimate describes: the smoothed spectra sum every window's
    // products, so loud stretches count more than quiet ones. Label it with
    // the same weighting, or a drifting delay would be read against a time
    // that wanders with the programme, and the drift with it.
    const double from = static_cast<double>(end - window);
    const std::int64_t lag =
        locked ? static_cast<std::int64_t>(
                     tracker_.delay_at((from + 0.5 * static_cast<double>(window_)) / low_rate_) /
                     factor_)
               : 0;
    const std::size_t part = window_ / kParts;
    double energy = 0, moment = 0;
    for (std::size_t p = 0; p < kParts; ++p) {
        const auto at = static_cast<std::int64_t>(p * part);
        // The far end's sound at the delay heard (before a lock, the microphone).
        const double e_p =
            locked ? mean_square(reference_low_, end + ref_shift - window - lag + at, part)
                   : mean_square(mic_low_, end - window + at, part);
        energy += e_p;
        moment += e_p * (from + static_cast<double>(at) + 0.5 * static_cast<double>(part));
    }
    const double a = label_energy_ > 0 ? DelayEstimator::kSmoothing : 1.0;
    label_energy_ += a * (energy - label_energy_);
    label_moment_ += a * (moment - label_moment_);
    const double t = label_moment_ / label_energy_ / low_rate_;
    tracker_.add(t, e.lag * factor_ + static_cast<double>(rest), e.confidence);
}

void Aligner::measure_drift() {
    const std::int64_t end = aligned_low_.written();
    if (end - last_drift_ < static_cast<std::int64_t>(hop_)) {
        return;
    }
    last_drift_ = end;
    if (tracker_.moves() != moves_seen_) {
        moves_seen_ = tracker_.moves();
        drift_.reset(); // a new path, perhaps on another clock
    }
    const double low = static_cast<double>(factor_);
    if (!drift_.ready()) {
        drift_.set_basis(tracker_.slope() / low);
    }
    // The reader's delay over the samples the filter learns from, frame by
    // frame: locked throughout and without a jump.
    const auto span = static_cast<std::int64_t>(hop_ + kDriftTaps);
    const std::int64_t from = (end - span) * factor_ / static_cast<std::int64_t>(frame_);
    bool steady = from >= 0 && frames_ - from <= static_cast<std::int64_t>(given_.size());
    for (std::int64_t f = from; steady && f + 1 < frames_; ++f) {
        const double a = given_[static_cast<std::size_t>(f) % given_.size()];
        const double b = given_[static_cast<std::size_t>(f + 1) % given_.size()];
        steady = std::isfinite(a) && std::isfinite(b) && std::fabs(b - a) < kFrameStep;
    }
    // Frames end where the hop does: the delay at the end is the last frame's
    // start moved on by the last frame's change.
    double given = 0;
    if (steady && frames_ >= 2) {
        const double a = given_[static_cast<std::size_t>(frames_ - 2) % given_.size()];
        const double b = given_[static_cast<std::size_t>(frames_ - 1) % given_.size()];
        given = (2 * b - a) / low;
    }
    const auto hop = static_cast<std::int64_t>(hop_);
    const bool active = mean_square(aligned_low_, end - hop, hop_) >= kReferenceFloor &&
                        mean_square(mic_low_, end - hop, hop_) >= kMicFloor;
    drift_.add(mic_low_, aligned_low_, end, given, steady && frames_ >= 2, active);
    // The finer measurement steers while the line's own slope, coarse as it
    // is, does not contradict it. While it starts over on a new path, the
    // slope it last gave holds (a new device usually keeps the clocks it
    // had), until the new line's slope says otherwise.
    const double agree = kAgreePpm * 1e-6 * rate_;
    if (drift_.ready() && std::fabs(drift_.slope() * low - tracker_.line_slope()) <= agree) {
        tracker_.pin_slope(drift_.slope() * low);
    } else if (drift_.ready() || std::fabs(tracker_.slope() - tracker_.line_slope()) > agree) {
        tracker_.unpin_slope();
    }
}

void Aligner::process(const float *mic, float *aligned) {
    mic_filter_.feed(mic, frame_, mic_low_);
    const std::int64_t first = mic_count_;
    mic_count_ += static_cast<std::int64_t>(frame_);
    if (!started_ && reference_.written() > 0) {
        // The newest reference sample pushed so far meets the newest
        // microphone sample of this frame: taken at the first frame that has
        // any reference, so a capture that starts after the microphone does
        // not count its start-up as delay.
        offset_ = reference_.written() - mic_count_;
        started_ = true;
    }
    if (started_) {
        maybe_estimate();
    }

    // The delay (lead included) the reader reads this frame at.
    double given = std::numeric_limits<double>::quiet_NaN();
    if (tracker_.locked()) {
        const double t = static_cast<double>(first) / rate_;
        // The reference runs ahead of the echo by the lead, as far as the
        // resampler can reach without samples that have not arrived.
        const double delay = tracker_.delay_at(t);
        const double lead = std::clamp(delay - reader_.latency() - 2.0, 0.0, lead_);
        const double target = static_cast<double>(first + offset_) - delay + lead;
        reader_.read(reference_, target, -tracker_.slope() / rate_, aligned);
        given = static_cast<double>(first + offset_) - reader_.start();
    } else {
        std::fill(aligned, aligned + frame_, 0.0f);
    }
    given_[static_cast<std::size_t>(frames_) % given_.size()] = given;
    ++frames_;
    aligned_filter_.feed(aligned, frame_, aligned_low_);
    measure_drift();
}

Status Aligner::status() const {
    Status s;
    s.locked = tracker_.locked();
    s.confidence = tracker_.confidence();
    if (s.locked) {
        s.delay_ms = 1000.0 * tracker_.delay_at(static_cast<double>(mic_count_) / rate_) / rate_;
        s.drift_ppm = -1e6 * tracker_.slope() / rate_;
    }
    return s;
}

} // namespace drel::align
