#include "drift_reader.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace drel::align {

namespace {

// A gap between the read position and its target beyond which the reader
// jumps (seconds); below it the rate closes the gap over kSteerOver.
constexpr double kJumpBeyond = 0.004;
constexpr double kSteerOver = 2.0;
// A canceller absorbs a constant offset but must re-learn a moving one: the
// reader holds its course (the drift alone) while the gap stays within
// kHold, well inside the lead, and steers only once it leaves, until it is
// back within kSettle.
constexpr double kHold = 0.002;
constexpr double kSettle = 0.0001;

} // namespace

DriftReader::DriftReader(int rate, std::size_t frame, int max_ratio_ppm)
    : rate_(rate), frame_(frame), max_ratio_(max_ratio_ppm * 1e-6) {
    int err = 0;
    // The fastest of libsamplerate's band-limited converters: flat to 80 % of
    // the Nyquist frequency (19.2 kHz at 48 kHz, beyond what a microphone's
    // converter passes), and the canceller judged it as good as the finer
    // ones at half their cost.
    resampler_ = src_new(SRC_SINC_FASTEST, 1, &err);
    if (resampler_ == nullptr) {
        throw std::bad_alloc();
    }
    input_.assign(frame * 2 + 64, 0.0f);
}

DriftReader::~DriftReader() {
    src_delete(resampler_);
}

void DriftReader::read(const SampleHistory &history, double target, double drift, float *out) {
    const double reach = target + static_cast<double>(frame_) * (1.0 + max_ratio_) + kLatency + 1;
    if (reach > static_cast<double>(history.written())) {
        // Too close to the newest sample to resample: the newest whole
        // samples, so the reference is never late against the echo.
        const auto newest = history.written() - static_cast<std::int64_t>(frame_);
        const std::int64_t from = std::min<std::int64_t>(newest, std::llround(target + kLatency));
        history.read(from, frame_, out);
        start_ = static_cast<double>(from);
        started_ = false;
        return;
    }
    const double gap = started_ ? target - position_ : 0.0;
    double ratio;
    if (!started_ || std::fabs(gap) > kJumpBeyond * rate_) {
        // Start over at the target: the resampler's first output comes from
        // the first sample fed, its filter's history is silence.
        src_reset(resampler_);
        ratio = 1.0 + std::clamp(drift, -max_ratio_, max_ratio_);
        src_set_ratio(resampler_, 1.0 / ratio);
        const double whole = std::floor(target);
        next_input_ = static_cast<std::int64_t>(whole);
        position_ = whole;
        ratio_ = ratio;
        started_ = true;
        steering_ = false;
    } else {
        const double size = std::fabs(gap) / rate_;
        steering_ = size > kHold || (steering_ && size > kSettle);
        const double steer = steering_ ? gap / (kSteerOver * rate_) : 0.0;
        ratio = 1.0 + std::clamp(drift + steer, -max_ratio_, max_ratio_);
    }

    start_ = position_;
    SRC_DATA d{};
    d.src_ratio = 1.0 / ratio; // libsamplerate glides to it across the block
    std::size_t produced = 0;
    while (produced < frame_) {
        const std::int64_t have = history.written() - next_input_;
        const auto n = static_cast<std::size_t>(
            std::clamp<std::int64_t>(have, 0, static_cast<std::int64_t>(input_.size())));
        history.read(next_input_, n, input_.data());
        d.data_in = input_.data();
        d.input_frames = static_cast<long>(n);
        d.data_out = out + produced;
        d.output_frames = static_cast<long>(frame_ - produced);
        if (src_process(resampler_, &d) != 0 ||
            (d.input_frames_used == 0 && d.output_frames_gen == 0)) {
            std::fill(out + produced, out + frame_, 0.0f);
            break;
        }
        next_input_ += d.input_frames_used;
        produced += static_cast<std::size_t>(d.output_frames_gen);
    }
    // The ratio moved linearly from the last one to this one over the block.
    position_ += static_cast<double>(frame_) * 0.5 * (ratio_ + ratio);
    ratio_ = ratio;
}

} // namespace drel::align
