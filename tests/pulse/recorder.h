// What the real-server tests share: time limits, and a reader that keeps
// every sample it reads and when.
#pragma once

#include "signals.h"

#include <drel.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

namespace drel::test {

using namespace std::chrono_literals;

inline constexpr int kRate = 48000;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Time limits stretch under valgrind (DREL_TEST_TIME_SCALE), which runs
// everything many times slower.
inline double time_limit_ms(double ms) {
    const char *scale = std::getenv("DREL_TEST_TIME_SCALE");
    return ms * (scale != nullptr ? std::max(1.0, std::atof(scale)) : 1.0);
}

// The played signal without its first 50 ms: a server may glitch while a new
// playback stream starts (PipeWire re-plans its graph then), which says
// nothing about the capture.
inline std::vector<float> settled(const std::vector<float> &signal) {
    return std::vector<float>(signal.begin() + kRate / 20, signal.end());
}

// Runs f and says how long it took.
template <typename F> inline double timed_ms(F f) {
    const auto t = Clock::now();
    f();
    return ms_between(t, Clock::now());
}

// Reads every 10 ms with a max that takes everything, keeping the samples
// and when each one was read.
class Recorder {
  public:
    explicit Recorder(drel_context *ctx) : ctx_(ctx), buf_(32768) {}

    void record_for(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            read_once();
            std::this_thread::sleep_for(10ms);
        }
        read_once();
    }

    // Reads until the player has played everything, and a little longer.
    void record_while(const Player &player) {
        while (!player.finished()) {
            read_once();
            std::this_thread::sleep_for(10ms);
        }
        record_for(300ms);
    }

    int32_t read_once() {
        const int32_t n = drel_read_f32(ctx_, buf_.data(), static_cast<int32_t>(buf_.size()));
        if (n > 0) {
            samples.insert(samples.end(), buf_.begin(), buf_.begin() + n);
            read_at.emplace_back(samples.size(), Clock::now());
        }
        return n;
    }

    // Forgets what was read so far.
    void clear() {
        samples.clear();
        read_at.clear();
    }

    // When the sample at this index had been read.
    Clock::time_point when_read(std::size_t index) const {
        for (const auto &[count, at] : read_at) {
            if (count > index) {
                return at;
            }
        }
        return Clock::time_point{};
    }

    std::vector<float> samples;
    std::vector<std::pair<std::size_t, Clock::time_point>> read_at;

  private:
    drel_context *ctx_;
    std::vector<float> buf_;
};

} // namespace drel::test
