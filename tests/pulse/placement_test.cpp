// What a capture leaves on the server, counted there rather than taken from
// the library: after the default sink flips in every way a desktop flips it,
// a started capture has exactly one record stream, on the default sink's
// monitor, hearing what plays there; a stopped one has none.
#include "default_sink_flipper.h"
#include "hearing.h"
#include "placement.h"
#include "private_server.h"
#include "recorder.h"
#include "signals.h"

#include <drel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace drel::test {
namespace {

enum class Disturbance {
    FlipsWithoutPause,
    FlipsEvery2ms,
    FlipsEvery20ms,
    PipelinedFlips,
    StartRightAfterAFlip,
    StartStopDuringFlips,
    StartTimingOutOnAFrozenServer,
};

struct Case {
    const char *name;
    Disturbance disturbance;
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

class Placement : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << "could not start the server";
        ASSERT_EQ(server_.pactl("load-module module-null-sink sink_name=drel_other rate=48000 "
                                "channels=2 format=float32le norewinds=1"),
                  0);
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx_), DREL_OK)
            << drel_last_error(nullptr);
    }
    void TearDown() override {
        server_.thaw();
        drel_destroy(ctx_);
    }

    // The capture hears a signal played on the default sink.
    void expect_hearing(unsigned seed) {
        Recorder rec(ctx_);
        rec.record_for(100ms);
        expect_heard(server_, rec, test_signal(kRate, kRate, seed));
    }

    // Flips for a while; at most 1000 times, which a session manager works
    // through in well under the settling bound.
    void flip_for(std::chrono::microseconds pause, std::chrono::milliseconds span) {
        const auto t0 = Clock::now();
        DefaultSinkFlipper flipper("drel_sink", "drel_other", pause);
        const auto end = t0 + span;
        while (Clock::now() < end && flipper.flips() < 1000) {
            std::this_thread::sleep_for(1ms);
        }
        flipper.stop();
        std::printf("%d flips in %.0f ms\n", flipper.flips(), ms_between(t0, Clock::now()));
    }

    PrivateServer server_;
    drel_context *ctx_ = nullptr;
};

TEST_P(Placement, OneRecordStreamOnTheDefaultMonitorWhileStartedNoneWhenStopped) {
    std::mt19937 random(7);
    switch (GetParam().disturbance) {
    case Disturbance::FlipsWithoutPause:
    case Disturbance::FlipsEvery2ms:
    case Disturbance::FlipsEvery20ms: {
        const auto pause = GetParam().disturbance == Disturbance::FlipsWithoutPause ? 0ms
                           : GetParam().disturbance == Disturbance::FlipsEvery2ms   ? 2ms
                                                                                    : 20ms;
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        flip_for(pause, 1500ms);
        break;
    }
    case Disturbance::PipelinedFlips: {
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        for (int burst = 0; burst < 3; ++burst) {
            std::vector<std::string> sinks;
            for (int i = 0; i < 21; ++i) {
                sinks.emplace_back(i % 2 == 0 ? "drel_other" : "drel_sink");
            }
            EXPECT_TRUE(server_.set_defaults_pipelined(sinks));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        }
        break;
    }
    case Disturbance::StartRightAfterAFlip:
        ASSERT_EQ(server_.pactl("set-default-sink drel_other"), 0);
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        break;
    case Disturbance::StartStopDuringFlips: {
        {
            DefaultSinkFlipper flipper("drel_sink", "drel_other", 2ms);
            for (int i = 0; i < 10; ++i) {
                drel_start(ctx_);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                drel_stop(ctx_);
            }
        }
        expect_streams(server_, 0, "stopped after start/stop during flips");
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        break;
    }
    case Disturbance::StartTimingOutOnAFrozenServer:
        // Frozen at different moments of the start: before it asks for a
        // stream, and while the server is making one.
        for (const auto delay : {0us, 1500us}) {
            std::thread freezer([&] {
                std::this_thread::sleep_for(delay);
                server_.freeze();
            });
            const int32_t rc = drel_start(ctx_);
            freezer.join();
            server_.thaw();
            std::vector<float> buf(DREL_RING_SAMPLES);
            const auto size = static_cast<int32_t>(buf.size());
            if (rc == DREL_OK) {
                drel_stop(ctx_);
                drel_read_f32(ctx_, buf.data(), size); // what it captured stays readable
            } else {
                // A start that failed delivers nothing, not even from a
                // stream the server finishes making once it thaws.
                std::this_thread::sleep_for(300ms);
                EXPECT_EQ(drel_read_f32(ctx_, buf.data(), size), 0)
                    << "samples after a failed start";
            }
        }
        expect_streams(server_, 0, "stopped after starts on a frozen server");
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        break;
    }
    expect_streams(server_, 1, "started");
    expect_hearing(21);
    expect_streams(server_, 1, "started, after playing");
    drel_stop(ctx_);
    expect_streams(server_, 0, "stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Placement, Placement,
    ::testing::Values(Case{"FlipsWithoutPause", Disturbance::FlipsWithoutPause},
                      Case{"FlipsEvery2ms", Disturbance::FlipsEvery2ms},
                      Case{"FlipsEvery20ms", Disturbance::FlipsEvery20ms},
                      Case{"PipelinedFlips", Disturbance::PipelinedFlips},
                      Case{"StartRightAfterAFlip", Disturbance::StartRightAfterAFlip},
                      Case{"StartStopDuringFlips", Disturbance::StartStopDuringFlips},
                      Case{"StartTimingOutOnAFrozenServer",
                           Disturbance::StartTimingOutOnAFrozenServer}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace drel::test
