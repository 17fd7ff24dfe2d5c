// What a capture leaves on the server, counted there rather than taken from
// the library: after the default sink flips in every way a desktop flips it,
// a started capture has exactly one record stream, on the default sink's
// monitor, hearing what plays there; a stopped one has none.
#include "default_sink_flipper.h"
#include "hearing.h"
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

// How long the server and the capture may take to settle after the last
// disturbance: a stream the server never feeds is given up on after about a
// second, one it never answers for after about two.
double settle_bound_ms() {
    return time_limit_ms(6000.0);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string listed(const std::vector<std::uint32_t> &sources) {
    std::string text;
    for (const auto s : sources) {
        text += ' ';
        text += std::to_string(s);
    }
    return text.empty() ? " none" : text;
}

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

    // Waits until the server holds `want` record streams, each on the
    // default sink's monitor, and has held them so, with no server change,
    // for half a second (a session manager may still be working through the
    // flips); says how long that took, or fails with what the server holds.
    // Polls through the test's own connection, which adds no client while
    // the session manager works (see server_probe.h).
    void expect_streams(std::size_t want, const char *when) {
        const auto t0 = Clock::now();
        auto held_since = Clock::time_point{};
        std::optional<std::vector<std::uint32_t>> outs;
        std::optional<ServerProbe::DefaultSink> sink;
        std::uint64_t changes = server_.server_changes();
        for (;;) {
            outs = server_.source_outputs();
            sink = server_.default_sink();
            const std::uint64_t told = server_.server_changes();
            const bool quiet = told == changes;
            changes = told;
            const bool placed = quiet && outs && sink && outs->size() == want &&
                                std::all_of(outs->begin(), outs->end(),
                                            [&](std::uint32_t s) { return s == sink->monitor; });
            if (!outs || !sink) {
                if (const std::string dead = server_.gone(); !dead.empty()) {
                    ADD_FAILURE() << when << ": the server died (" << dead << ")";
                    return;
                }
            }
            const auto now = Clock::now();
            if (!placed) {
                held_since = Clock::time_point{};
            } else if (held_since == Clock::time_point{}) {
                held_since = now;
            } else if (now - held_since >= 500ms) {
                break;
            }
            if (ms_between(t0, now) > settle_bound_ms()) {
                ADD_FAILURE() << when << ": want " << want << " record stream(s) on source "
                              << (sink ? std::to_string(sink->monitor) : "(no answer)")
                              << ", the server has them on"
                              << (outs ? listed(*outs) : " (no answer)") << "\n"
                              << server_.state();
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::printf("%s: settled in %.0f ms\n", when, ms_between(t0, held_since));
        // A connected client can miss a default-sink change on PipeWire (see
        // server_probe.h): a capture that missed it together with this test's
        // connection would pass above unseen. A new client is told the
        // default afresh.
        EXPECT_EQ(trimmed(server_.pactl_output("get-default-sink")), sink->name)
            << when << ": a new client names another default sink than this test's "
            << "connection does: the server did not tell its connected clients of a change\n"
            << server_.state();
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
        expect_streams(0, "stopped after start/stop during flips");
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
        expect_streams(0, "stopped after starts on a frozen server");
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        break;
    }
    expect_streams(1, "started");
    expect_hearing(21);
    expect_streams(1, "started, after playing");
    drel_stop(ctx_);
    expect_streams(0, "stopped");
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
