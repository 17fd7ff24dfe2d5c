// The reference keeps the wall clock's time through what a desktop's audio
// server does while a capture records: after each event, the samples read so
// far stand where the clock says they should, within one fragment (20 ms),
// and the capture hears what plays.
#include "hearing.h"
#include "private_server.h"
#include "recorder.h"
#include "signals.h"

#include <drel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace drel::test {
namespace {

struct Event {
    const char *name;
    std::function<void(PrivateServer &)> run;
};

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

void suspend_for(PrivateServer &server, std::chrono::milliseconds span) {
    ASSERT_EQ(server.pactl("suspend-sink drel_sink 1"), 0);
    std::this_thread::sleep_for(span);
    ASSERT_EQ(server.pactl("suspend-sink drel_sink 0"), 0);
}

// Which rows old builds got wrong, measured: a suspended sink sent nothing
// and the reference came out short by the whole suspension; every new record
// stream (a switch, a retry, a reconnect) lost the time it took to make.
const Event kEvents[] = {
    {"SinkSuspended1s", [](PrivateServer &s) { suspend_for(s, std::chrono::seconds(1)); }},
    {"SinkSuspended10s", [](PrivateServer &s) { suspend_for(s, std::chrono::seconds(10)); }},
    // Again and again: nothing a server adds or drops at each may add up.
    {"SinkSuspended8Times",
     [](PrivateServer &s) {
         for (int i = 0; i < 8; ++i) {
             suspend_for(s, std::chrono::milliseconds(200));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }
     }},
    // A headset's call profile: another sink, at another rate and channel
    // count, becomes the default for a while.
    {"CallProfileAndBack",
     [](PrivateServer &s) {
         const std::string module =
             trimmed(s.pactl_output("load-module module-null-sink sink_name=drel_call rate=16000 "
                                    "channels=1 format=float32le norewinds=1"));
         ASSERT_FALSE(module.empty());
         ASSERT_EQ(s.pactl("set-default-sink drel_call"), 0);
         std::this_thread::sleep_for(std::chrono::seconds(1));
         ASSERT_EQ(s.pactl("set-default-sink drel_sink"), 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ASSERT_EQ(s.pactl("unload-module " + module), 0);
     }},
    // The server ends the record stream; the capture makes another.
    {"StreamKilled",
     [](PrivateServer &s) {
         const std::optional<unsigned> killed = s.kill_source_outputs();
         ASSERT_TRUE(killed.has_value());
         ASSERT_EQ(*killed, 1u);
     }},
    {"ServerRestarted",
     [](PrivateServer &s) {
         s.kill_hard();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ASSERT_TRUE(s.start());
     }},
};

class TimeLineEvents : public ::testing::TestWithParam<Event> {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << "could not start the server"; }
    void TearDown() override { drel_destroy(ctx_); }

    PrivateServer server_;
    drel_context *ctx_ = nullptr;
};

// Where the samples read stand against the clock: samples read by each read,
// less the time since the first read, in ms; the highest over a stretch of
// reads (the reads right after a delivery) is the capture's position.
struct Reads {
    std::vector<std::pair<double, double>> at; // (ms since the first read, samples so far)

    double position(double from_ms, double to_ms) const {
        double best = -1e9;
        for (const auto &[t, n] : at) {
            if (t >= from_ms && t < to_ms) {
                best = std::max(best, n * 1000.0 / kRate - t);
            }
        }
        return best;
    }
};

TEST_P(TimeLineEvents, TheReferenceKeepsTheWallClocksTime) {
    int32_t rate = 0;
    ASSERT_EQ(drel_create(nullptr, &rate, nullptr, &ctx_), DREL_OK) << drel_last_error(nullptr);
    ASSERT_EQ(rate, kRate);
    ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);

    // Reads every 2 ms on a thread of its own, so that a read comes soon
    // after each delivery; the events run here (a server started from
    // another thread would end with that thread).
    Reads reads;
    const auto first = Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<bool> overrun{false};
    std::thread reader([&] {
        std::vector<float> buf(DREL_RING_SAMPLES);
        double samples = 0;
        while (!stop) {
            const int32_t n = drel_read_f32(ctx_, buf.data(), DREL_RING_SAMPLES);
            if (n == DREL_RING_SAMPLES) {
                overrun = true;
            }
            if (n > 0) {
                samples += n;
                reads.at.emplace_back(ms_between(first, Clock::now()), samples);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    GetParam().run(server_);
    // The server settles; the capture catches up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double settled_at = ms_between(first, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    reader.join();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_FALSE(overrun) << "the reader fell a whole ring behind";
    ASSERT_FALSE(reads.at.empty()) << "nothing delivered";
    // Positions count from the first read: where the stream began.
    const double before = reads.position(reads.at.front().first + 300, 800);
    const double after = reads.position(settled_at, settled_at + 600);
    std::printf("%s: the reference moved %+.1f ms against the clock (%.1f -> %.1f)\n",
                GetParam().name, after - before, before, after);
    RecordProperty("moved_ms", std::to_string(after - before));
    // A PipeWire graph cycle that goes wrong on a loaded machine costs a
    // stream a quantum (1024 frames, 21.3 ms) that a continuous stream cannot
    // show: seen twice in about twenty runs of the suspension rows while other
    // tests loaded this 2-vCPU machine (-19 and -25 ms, no gap or burst in the
    // blocks). The capture's own share is the 20 ms.
    const double limit = 20.0 + (server_.is_pipewire() ? 1024 * 1000.0 / kRate : 0.0);
    EXPECT_LE(std::abs(after - before), limit)
        << "moved " << after - before << " ms against the wall clock\n"
        << server_.state();

    Recorder rec(ctx_);
    expect_heard(server_, rec, test_signal(kRate, kRate / 2, 21));
}

INSTANTIATE_TEST_SUITE_P(ServerScenes, TimeLineEvents, ::testing::ValuesIn(kEvents),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace drel::test
