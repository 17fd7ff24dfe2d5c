// The time keeper on its own: what it fills, drops and places, on a clock
// the test drives.
#include "samples/time_keeper.h"

#include <gtest/gtest.h>

namespace drel {
namespace {

constexpr double kRate = 48000;

// All the silence due at `now`, over as many looks as it takes (each hands
// out a quarter ring at most).
std::uint64_t idle_all(TimeKeeper &clock, double now) {
    std::uint64_t zeros = 0;
    while (const std::uint64_t n = clock.on_idle(now)) {
        zeros += n;
    }
    return zeros;
}

TEST(TimeKeeper, FillsOnlyTheTimeNoPacketCovers) {
    TimeKeeper clock(kRate, 0.05);
    clock.start(10.0);
    // The first packet sets the time base, however late it comes; packets
    // back to back add nothing, whatever their timestamps say.
    EXPECT_EQ(clock.on_packet(10.0, 480, false).zeros, 0u);
    EXPECT_EQ(clock.on_packet(10.0101, 480, true).zeros, 0u);
    EXPECT_EQ(clock.on_packet(10.02, 480, true).zeros, 0u);
    EXPECT_EQ(clock.on_idle(10.06), 0u); // inside the margin
    // Silence: no packet for 230 ms releases what is due up to now - margin.
    EXPECT_EQ(clock.on_idle(10.25), 8160u); // 10.03 .. 10.20
    EXPECT_EQ(clock.on_idle(10.25), 0u);    // once only
    // The sound comes back at 10.30 after a gap: the 100 ms not yet filled go first.
    const auto plan = clock.on_packet(10.30, 480, false);
    EXPECT_EQ(plan.zeros, 4800u);
    EXPECT_EQ(plan.skip, 0u);
    EXPECT_EQ(clock.delivered(), 14400u + 480); // every frame since 10.0 exactly once
}

// The fill ran while packets were only late: the packets' first frames that
// stand in the filled time are dropped, never the time base.
TEST(TimeKeeper, AFillThatRanAheadCostsThePacketsFirstFramesNotTheTimeBase) {
    TimeKeeper stamped(kRate, 0.05);
    stamped.start(0.0);
    stamped.on_packet(0.0, 480, false);
    EXPECT_EQ(idle_all(stamped, 1.0), 45120u); // up to 0.95 s
    // After a gap, a packet captured at 0.94 s: its first 10 ms were filled.
    EXPECT_EQ(stamped.on_packet(0.94, 960, false).skip, 480u);
    EXPECT_EQ(stamped.delivered(), 46080u); // ends at 0.96 s, as the packet does
    const auto next = stamped.on_packet(0.96, 480, false);
    EXPECT_EQ(next.zeros + next.skip, 0u);

    TimeKeeper positioned(kRate, 0.05);
    positioned.start(0.0);
    positioned.on_packet(0.0, 480, false);
    EXPECT_EQ(positioned.on_idle(0.2), 6720u);
    // The stream went on without a gap, its packets only late: 6720 filled
    // frames are paid back from the packets that follow, across packet
    // boundaries, as far as their times show them filled.
    EXPECT_EQ(positioned.on_packet(0.01, 4800, true).skip, 4800u);
    EXPECT_EQ(positioned.on_packet(0.11, 4800, true).skip, 1920u);
    EXPECT_EQ(positioned.on_packet(0.21, 4800, true).skip, 0u);
    EXPECT_EQ(positioned.delivered(), 480u + 3 * 4800); // the stream's own length
}

// Nothing plays when the capture starts: the silence filled from the start
// and the first packet's timestamp together keep the time base.
TEST(TimeKeeper, AFirstPacketAfterSilenceLandsAtItsTime) {
    TimeKeeper clock(kRate, 0.05);
    clock.start(0.0);
    EXPECT_EQ(idle_all(clock, 1.0), 45600u); // up to 0.95 s
    const auto plan = clock.on_packet(1.0, 480, false);
    EXPECT_EQ(plan.zeros, 2400u);
    EXPECT_EQ(clock.delivered(), 48000u + 480);
}

TEST(TimeKeeper, AGapLongerThanTheRingHoldsIsCappedAndTimeGoesOn) {
    TimeKeeper clock(kRate, 0.05);
    clock.start(0.0);
    // An hour asleep: no hour of zeros, 5.5 s of it, a quarter ring a look.
    std::uint64_t zeros = 0;
    for (int look = 0; look < 32; ++look) {
        EXPECT_EQ(clock.on_idle(3600.0), 8192u);
        zeros += 8192;
    }
    EXPECT_EQ(clock.on_idle(3600.0), 0u);
    EXPECT_EQ(zeros, 262144u);
    EXPECT_EQ(clock.on_idle(3600.1), 4800u); // then on at the rate
}

} // namespace
} // namespace drel
