// What a record stream hands on after a gap: a burst of backlog is held and
// only its newest frames handed on once it is over; a gap with nothing behind
// it holds one read back for a moment; a stream at its pace is untouched.
#include "setup/pulse/catch_up.h"

#include <gtest/gtest.h>

#include <vector>

namespace drel::test {
namespace {

using pulse::CatchUp;
using namespace std::chrono_literals;

constexpr std::size_t kKeep = 8000; // more than CatchUp::kQuiet holds back
constexpr unsigned kBlock = 480;    // 10 ms at 48 kHz

// Drives a CatchUp with stereo blocks whose left sample counts frames, and
// collects what it hands on.
struct Stream {
    CatchUp catch_up{kKeep};
    CatchUp::Clock::time_point now{};
    float next = 0.0f;
    std::vector<float> out;  // left samples handed on
    std::size_t flushed = 0; // of them, handed on from what was held

    Stream() {
        catch_up.set_rate(48000.0);
        EXPECT_TRUE(catch_up.prepare(2));
    }

    void read_block(std::chrono::microseconds after) {
        now += after;
        if (catch_up.on_read(now) == CatchUp::Step::Flush) {
            flush();
        }
        std::vector<float> block(2 * kBlock);
        for (unsigned i = 0; i < kBlock; ++i) {
            block[2 * i] = block[2 * i + 1] = next++;
        }
        if (!(catch_up.holding() && catch_up.hold(block.data(), kBlock, 2))) {
            take(block.data(), kBlock);
        }
    }
    void flush() {
        catch_up.flush([this](const float *data, std::uint64_t frames, unsigned channels) {
            ASSERT_EQ(channels, 2u);
            flushed += frames;
            take(data, frames);
        });
    }
    void take(const float *data, std::uint64_t frames) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            out.push_back(data[2 * i]);
        }
    }
};

TEST(CatchUp, AtItsPaceEveryBlockPassesAtOnce) {
    Stream s;
    for (int i = 0; i < 50; ++i) {
        s.read_block(10ms);
        ASSERT_EQ(s.out.size(), (i + 1) * std::size_t{kBlock});
    }
}

TEST(CatchUp, ABurstAfterAGapHandsOnItsNewestFramesOnceItIsOver) {
    Stream s;
    s.read_block(10ms);
    s.read_block(2s); // the process runs again
    for (int i = 0; i < 40; ++i) {
        s.read_block(i == 20 ? 21ms : 50us); // a pause amid the burst, as PipeWire makes
    }
    EXPECT_EQ(s.out.size(), std::size_t{kBlock}) << "nothing of the burst before its end";
    for (int i = 0; i < 8; ++i) {
        s.read_block(10ms); // at the stream's pace again
    }
    // The block before the gap, the newest kKeep frames of what was held,
    // then every block since, in order and without a hole, up to the newest.
    EXPECT_EQ(s.flushed, kKeep);
    ASSERT_GT(s.out.size(), kBlock + kKeep);
    EXPECT_EQ(s.out[kBlock - 1], kBlock - 1.0f);
    for (std::size_t i = kBlock + 1; i < s.out.size(); ++i) {
        ASSERT_EQ(s.out[i], s.out[i - 1] + 1.0f) << "at " << i;
    }
    EXPECT_EQ(s.out.back(), s.next - 1.0f);
}

TEST(CatchUp, AGapWithNothingBehindItCostsAMomentAndNoFrame) {
    Stream s;
    s.read_block(10ms);
    s.read_block(3s); // a sink that slept and woke up: blocks at its pace
    for (int i = 0; i < 10; ++i) {
        s.read_block(10ms);
    }
    ASSERT_EQ(s.out.size(), 12u * kBlock);
    for (std::size_t i = 1; i < s.out.size(); ++i) {
        ASSERT_EQ(s.out[i], s.out[i - 1] + 1.0f);
    }
    // Nothing more comes: what is held is due by the clock alone.
    Stream quiet;
    quiet.read_block(10ms);
    quiet.read_block(1s);
    EXPECT_FALSE(quiet.catch_up.due(quiet.now + 10ms));
    EXPECT_TRUE(quiet.catch_up.due(quiet.now + CatchUp::kQuiet));
    quiet.flush();
    EXPECT_EQ(quiet.out.size(), 2u * kBlock);
}

} // namespace
} // namespace drel::test
