// Keeps a capture's reference on the wall clock's time line, whatever the
// platform delivers. Every backend hands its packets through one of these.
//
// Platforms stop delivering for reasons of their own: Windows' loopback sends
// nothing while nothing plays, a PulseAudio sink suspended on idle sends
// nothing, and a capture moving to another device or reconnecting to its
// server has no stream for a while. An echo canceller fed from such a capture
// would see time stop, and every sample after the pause would sit too early
// against its microphone. The keeper counts the frames delivered against the
// stream rate and fills what is missing with silence:
//  * while no packet comes, it releases the zeros due up to `now` minus a
//    margin (late packets are normal; the margin keeps the fill behind them);
//  * a packet that continues the previous one without a gap needs nothing;
//    if the fill ran meanwhile because the packets came late, the packet's
//    first frames that stand in the filled time are dropped, so the time
//    base never shifts. Only frames whose capture time the fill has already
//    covered are dropped, never more than was filled: a pause that was
//    really silence costs no real audio;
//  * after a gap, the packet's capture time says where it belongs: missing
//    time before it becomes zeros, fill that ran ahead of it costs its first
//    frames as above.
// The first packet of a capture sets the time base, unless silence came
// first (nothing playing at the start). Each packet re-anchors the count to
// its own time, so two clocks drifting apart cannot add up.
// Times are seconds on one monotonic clock. The keeper is plain arithmetic:
// no allocation, lock or system call, so a backend may run it on its
// delivery path.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace drel {

class TimeKeeper {
  public:
    // What to do with a packet: zeros to deliver before it, then its frames
    // from `skip` on.
    struct Plan {
        std::uint64_t zeros = 0;
        std::uint32_t skip = 0;
    };

    TimeKeeper(double rate, double margin_seconds) noexcept
        : rate_(rate), margin_(margin_seconds),
          tolerance_(static_cast<std::int64_t>(std::ceil(rate * 0.002))) {}

    // The stream starts at `now`: silence is due from here on.
    void start(double now) noexcept {
        anchor_time_ = now;
        anchor_frame_ = delivered_;
        filled_ = 0;
    }

    // A packet of `frames` captured from `time` on; `continuous` when it
    // follows the previous packet of the same stream without a gap.
    Plan on_packet(double time, std::uint32_t frames, bool continuous) noexcept {
        Plan plan;
        if (!seen_packet_ && filled_ == 0) {
            // The first packet sets the time base, unless silence was
            // already filled from the start: then its timestamp places it.
        } else if (continuous) {
            // The fill covered time up to `delivered_`; the packet's frames
            // before that stand in it. What is left is owed by the packets
            // that follow, and never more than the time shows.
            const std::int64_t covered = -gap_before(time);
            const std::uint64_t owed =
                covered > tolerance_ ? std::min(filled_, static_cast<std::uint64_t>(covered)) : 0;
            plan.skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(owed, frames));
            filled_ = owed - plan.skip;
        } else {
            const std::int64_t gap = gap_before(time);
            if (gap > tolerance_) {
                plan.zeros = static_cast<std::uint64_t>(std::min<std::int64_t>(gap, kMaxGap));
            } else if (gap < -tolerance_) {
                plan.skip = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>({static_cast<std::uint64_t>(-gap), filled_, frames}));
            }
            filled_ = 0;
        }
        seen_packet_ = true;
        anchor_time_ = time;
        // Where the packet's first frame sits; frames still owed lie before it.
        anchor_frame_ = delivered_ + plan.zeros - plan.skip - filled_;
        delivered_ += plan.zeros + (frames - plan.skip);
        return plan;
    }

    // No packet by `now`: the zeros now due.
    std::uint64_t on_idle(double now) noexcept {
        const double due_time = now - margin_ - anchor_time_;
        if (due_time < 0) {
            return 0;
        }
        const auto due =
            static_cast<std::int64_t>(anchor_frame_ +
                                      static_cast<std::uint64_t>(std::llround(due_time * rate_))) -
            static_cast<std::int64_t>(delivered_);
        if (due <= 0) {
            return 0;
        }
        if (due > kMaxGap) {
            // A gap longer than anyone keeps (the machine slept, the process
            // was stopped): kMaxGap of it is kept, the rest given up.
            anchor_time_ = now - margin_;
            anchor_frame_ = delivered_ + kMaxGap;
        }
        // Paced: silence owed all at once could overflow the ring, which
        // keeps what fits and drops the rest, time included.
        const auto zeros = static_cast<std::uint64_t>(std::min<std::int64_t>(due, kMostAtOnce));
        delivered_ += zeros;
        filled_ += zeros;
        return zeros;
    }

    std::uint64_t delivered() const noexcept { return delivered_; }
    // Whether silence was filled that no packet has caught up with yet.
    bool filling() const noexcept { return filled_ > 0; }
    // How far behind real time the fill stays from now on.
    void set_margin(double seconds) noexcept { margin_ = seconds; }

  private:
    // Frames between what was delivered and where a packet captured at
    // `time` starts; negative when the delivery is past it.
    std::int64_t gap_before(double time) const noexcept {
        const auto expected = static_cast<std::int64_t>(
            anchor_frame_ +
            static_cast<std::uint64_t>(std::llround((time - anchor_time_) * rate_)));
        return expected - static_cast<std::int64_t>(delivered_);
    }

    // A gap longer than this (5.5 s at 48 kHz) is not filled in full (an
    // hour asleep is no hour of zeros): the time line goes on from there.
    // Longer than any wait of a backend's for late audio.
    static constexpr std::int64_t kMaxGap = 1 << 18;
    // The most silence handed out per look: a quarter of the ring.
    static constexpr std::int64_t kMostAtOnce = 1 << 13;

    double rate_;
    double margin_;
    std::int64_t tolerance_; // timestamp jitter that is not a gap: 2 ms
    double anchor_time_ = 0;
    std::uint64_t anchor_frame_ = 0; // frame index at anchor_time_
    std::uint64_t delivered_ = 0;
    std::uint64_t filled_ = 0; // filled zeros the stream has not caught up with
    bool seen_packet_ = false;
};

} // namespace drel
