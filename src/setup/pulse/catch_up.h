// What a record stream hands on after the process was held up.
//
// A process stopped for a while (SIGSTOP, a debugger, a laptop swapping)
// reads nothing meanwhile; the server keeps recording for it and, once the
// process runs again, hands the whole backlog over in one burst. The ring
// keeps the oldest samples it is given and drops what does not fit, so
// passing the burst on as it comes would leave the reader with audio seconds
// old as its newest, and nothing to tell it so. Instead, a read that comes
// after a long gap starts holding what arrives, keeping only the newest
// `keep` frames, until the burst is over (a read that comes at the stream's
// own pace); then what is held is handed on
// at once, oldest first, followed by what keeps coming. The reader's next
// read is the audio of the moment; a backlog longer than the ring fills it,
// and a read that returns a whole ring is how the reader learns of the loss.
// A gap with nothing behind it (a suspended sink that wakes up) holds what
// comes for kQuiet (60 ms), then hands it all on at once: nothing is lost, but
// a reader that takes only the newest few samples of each read skips that
// much once.
//
// Runs on the connection's thread only. Free of libpulse so that tests can
// drive it directly.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace drel::pulse {

class CatchUp {
  public:
    using Clock = std::chrono::steady_clock;

    // A read after a gap this long may bring a backlog.
    static constexpr auto kGap = std::chrono::milliseconds(250);
    // The burst is over when what came in has run no further ahead of the
    // clock than kAhead for kQuiet. A burst has pauses of its own (seen on
    // PipeWire: 21 ms amid blocks 0.05 ms apart), and a stream at its pace
    // runs up to a block (20 ms) ahead between reads.
    static constexpr double kAhead = 0.025; // seconds
    static constexpr auto kQuiet = std::chrono::milliseconds(60);

    explicit CatchUp(std::size_t keep_frames) : keep_(keep_frames) {}

    void set_rate(double frames_per_second) { rate_ = frames_per_second; }

    enum class Step {
        Deliver, // pass this read's blocks on
        Hold,    // hold them
        Flush,   // hand on what is held, then pass this read's blocks on
    };

    // A read comes in at `now`.
    Step on_read(Clock::time_point now) {
        const bool first = !seen_;
        const auto gap = now - last_;
        seen_ = true;
        last_ = now;
        if (holding_) {
            // How far what came in since holding began runs ahead of the clock.
            const double ahead = static_cast<double>(held_) / rate_ -
                                 std::chrono::duration<double>(now - began_).count();
            if (ahead > mark_ + kAhead) {
                mark_ = ahead;
                mark_at_ = now;
            } else if (now - mark_at_ >= kQuiet) {
                holding_ = false;
                return Step::Flush;
            }
            return Step::Hold;
        }
        if (!first && gap >= kGap) {
            holding_ = true;
            held_ = 0;
            began_ = mark_at_ = now;
            mark_ = 0.0;
            return Step::Hold;
        }
        return Step::Deliver;
    }

    // Whether what is held is due without another read to say so (nothing
    // has come for a while); then it stops holding.
    bool due(Clock::time_point now) {
        if (!holding_ || now - mark_at_ < kQuiet) {
            return false;
        }
        holding_ = false;
        return true;
    }

    bool holding() const { return holding_; }
    std::uint64_t held() const { return held_; }

    // Makes room for a stream of `channels`, before it delivers, so that
    // holding never allocates. False when the room cannot be had (out of
    // memory): nothing is held then, every block passes on as it comes.
    bool prepare(unsigned channels) {
        reset();
        if (channels == channels_ && store_.size() == keep_ * channels) {
            return true;
        }
        try {
            store_.assign(keep_ * channels, 0.0f);
            channels_ = channels;
            return true;
        } catch (...) {
            store_.clear();
            channels_ = 0;
            return false;
        }
    }

    // Keeps the newest `keep` frames of everything held since holding began.
    // False for a block it has no room for (another channel count than
    // prepared): the caller then passes it on as it is.
    bool hold(const float *data, std::uint64_t frames, unsigned channels) {
        if (channels == 0 || channels != channels_ || store_.size() != keep_ * channels) {
            return false;
        }
        if (frames > keep_) {
            data += (frames - keep_) * channels;
            frames = keep_;
        }
        for (std::uint64_t i = 0; i < frames;) {
            const std::size_t at = static_cast<std::size_t>((held_ + i) % keep_);
            const std::size_t run =
                static_cast<std::size_t>(std::min<std::uint64_t>(frames - i, keep_ - at));
            std::memcpy(store_.data() + at * channels, data + i * channels,
                        run * channels * sizeof(float));
            i += run;
        }
        held_ += frames;
        return true;
    }

    // Hands what is held on as at most two runs of interleaved frames,
    // oldest first: deliver(const float *data, std::uint64_t frames,
    // unsigned channels). Nothing is held afterwards.
    template <typename Deliver> void flush(Deliver &&deliver) {
        const std::uint64_t n = std::min<std::uint64_t>(held_, keep_);
        if (n > 0) {
            const std::size_t start = static_cast<std::size_t>((held_ - n) % keep_);
            const std::size_t first =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, keep_ - start));
            deliver(store_.data() + start * channels_, first, channels_);
            if (n > first) {
                deliver(store_.data(), n - first, channels_);
            }
        }
        held_ = 0;
    }

    // A new stream, or a stop: nothing held, no gap known.
    void reset() {
        holding_ = false;
        seen_ = false;
        held_ = 0;
    }

  private:
    std::size_t keep_;
    std::vector<float> store_;
    unsigned channels_ = 0;
    std::uint64_t held_ = 0; // frames held since holding began, kept or not
    bool holding_ = false;
    bool seen_ = false;
    Clock::time_point last_{};
    double rate_ = 48000.0;
    Clock::time_point began_{};   // when holding began
    double mark_ = 0.0;           // the furthest ahead seen so far, seconds
    Clock::time_point mark_at_{}; // and when
};

} // namespace drel::pulse
