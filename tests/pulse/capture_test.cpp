// The whole public path on a real audio server: a private PulseAudio server
// per test, a known signal played into it, captured through drel_.
#include "hearing.h"
#include "placement.h"
#include "private_server.h"
#include "recorder.h"
#include "signals.h"

#include <drel.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>

namespace drel::test {
namespace {

using namespace std::chrono_literals;

class RealServer : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << "could not start PulseAudio"; }
    void TearDown() override { drel_destroy(ctx_); }

    void create_and_start() {
        int32_t rate = 0, channels = 0;
        ASSERT_EQ(drel_create(nullptr, &rate, &channels, &ctx_), DREL_OK)
            << drel_last_error(nullptr);
        ASSERT_EQ(rate, kRate);
        ASSERT_EQ(channels, 1);
        ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
    }

    PrivateServer server_;
    drel_context *ctx_ = nullptr;
};

TEST_F(RealServer, CapturesWhatIsPlayedExactlyAndPromptly) {
    int32_t rate = 0;
    ASSERT_EQ(drel_create(nullptr, &rate, nullptr, &ctx_), DREL_OK) << drel_last_error(nullptr);
    EXPECT_STREQ(drel_last_error(nullptr), "");

    const auto started = Clock::now();
    ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
    Recorder rec(ctx_);
    while (rec.read_once() == 0 && Clock::now() - started < 2s) {
        std::this_thread::sleep_for(1ms);
    }
    const double first_data_ms = ms_between(started, Clock::now());
    EXPECT_LT(first_data_ms, time_limit_ms(100.0)) << "first data after start";

    const Heard heard = expect_heard(server_, rec, test_signal(kRate * 3 / 2, kRate, 1));
    const Match &m = heard.match;
    ASSERT_GE(m.lag, 0);
    const double latency_ms =
        ms_between(heard.first_write, rec.when_read(static_cast<std::size_t>(m.lag)));
    RecordProperty("first_data_ms", std::to_string(first_data_ms));
    RecordProperty("play_to_read_ms", std::to_string(latency_ms));
    std::printf("first data %.1f ms after start; play-to-read latency %.1f ms; "
                "correlation %.6f; gain %.5f\n",
                first_data_ms, latency_ms, m.correlation, m.gain);
}

TEST_F(RealServer, FollowsTheDefaultSinkWithoutANewCreate) {
    ASSERT_EQ(server_.pactl("load-module module-null-sink sink_name=drel_other rate=48000 "
                            "channels=2 format=float32le norewinds=1"),
              0);
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(100ms);
    ASSERT_EQ(server_.pactl("set-default-sink drel_other"), 0);
    // Played only once the capture's one record stream sits on the new
    // default's monitor: how long following takes depends on the machine
    // (a sanitizer build beside another test took over 200 ms), what it
    // hears then does not.
    ASSERT_TRUE(expect_streams(server_, 1, "followed", "drel_other"));
    rec.record_for(200ms);
    expect_heard(server_, rec, test_signal(kRate, kRate, 2), "drel_other");
}

TEST_F(RealServer, ServerKilledDuringCaptureLeavesEveryCallWorking) {
    create_and_start();
    Player player(test_signal(kRate * 2, kRate, 3), kRate);
    std::this_thread::sleep_for(300ms); // let the ring hold something
    server_.kill_hard();
    player.join();

    std::vector<float> buf(32768);
    int32_t first = -1;
    EXPECT_LT(timed_ms([&] { first = drel_read_f32(ctx_, buf.data(), 32768); }),
              time_limit_ms(1000.0));
    EXPECT_GT(first, 0) << "what was buffered is still readable";
    // Blocks in flight when the server died may still land; then silence
    // keeps the time while the server is gone.
    std::this_thread::sleep_for(100ms);
    drel_read_f32(ctx_, buf.data(), 32768);
    std::this_thread::sleep_for(500ms);
    const int32_t later = drel_read_f32(ctx_, buf.data(), 32768);
    EXPECT_GT(later, 0);
    EXPECT_TRUE(
        std::all_of(buf.begin(), buf.begin() + std::max(later, 0), [](float v) { return v == 0; }));

    EXPECT_LT(timed_ms([&] { drel_stop(ctx_); }), time_limit_ms(1000.0));
    EXPECT_LT(timed_ms([&] { drel_destroy(ctx_); }), time_limit_ms(1000.0));
    ctx_ = nullptr;

    drel_context *again = nullptr;
    int32_t rc = 0;
    EXPECT_LT(timed_ms([&] { rc = drel_create(nullptr, nullptr, nullptr, &again); }),
              time_limit_ms(1000.0));
    EXPECT_EQ(rc, DREL_ERR_FAILED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(std::string(drel_last_error(nullptr))
                  .rfind("AudioHardwareCreateProcessTap failed (OSStatus=", 0),
              0u)
        << drel_last_error(nullptr);

    ASSERT_TRUE(server_.start());
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(200ms);
    EXPECT_GT(rec.samples.size(), 0u) << "a capture after the restart works";
}

TEST_F(RealServer, DefaultSinkRemovedDuringCaptureMovesToTheNextDefault) {
    const std::string module = server_.pactl_output(
        "load-module module-null-sink sink_name=drel_doomed rate=48000 channels=2 "
        "format=float32le norewinds=1");
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(server_.pactl("set-default-sink drel_doomed"), 0);
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(200ms);

    ASSERT_EQ(server_.pactl("unload-module " + module), 0); // the server picks a new default
    double slowest = 0;
    for (int i = 0; i < 30; ++i) {
        slowest = std::max(slowest, timed_ms([&] { rec.read_once(); }));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(slowest, time_limit_ms(1000.0));
    rec.samples.clear();

    expect_heard(server_, rec, test_signal(kRate, kRate, 4)); // on the new default sink
    EXPECT_LT(timed_ms([&] { drel_stop(ctx_); }), time_limit_ms(1000.0));
    EXPECT_LT(timed_ms([&] { drel_destroy(ctx_); }), time_limit_ms(1000.0));
    ctx_ = nullptr;
}

// Desktop servers load module-always-sink (pipewire-pulse and Debian's
// PulseAudio both do), whose "Dummy Output" (auto_null) takes the place of
// the last sink removed; without it nothing is left to record from. Both
// ways on both servers: the module is loaded or unloaded to suit.
class StartWhenTheSinkIsGone : public RealServer, public ::testing::WithParamInterface<bool> {};

TEST_P(StartWhenTheSinkIsGone, FailsCleanlyOrRecordsTheStandIn) {
    const bool stand_in = GetParam();
    const bool loaded =
        server_.pactl_output("list short modules").find("module-always-sink") != std::string::npos;
    if (loaded != stand_in) {
        ASSERT_EQ(server_.pactl(std::string(stand_in ? "load-module" : "unload-module") +
                                " module-always-sink"),
                  0);
    }
    int32_t rate = 0;
    ASSERT_EQ(drel_create(nullptr, &rate, nullptr, &ctx_), DREL_OK);
    if (server_.is_pipewire()) { // its sink is a node of the daemon's, not a module
        const std::string env = "PIPEWIRE_RUNTIME_DIR=" + server_.dir() + "/runtime ";
        ASSERT_EQ(std::system((env + "pw-cli destroy drel_sink >/dev/null 2>&1").c_str()), 0)
            << "pw-cli could not remove drel_sink\n"
            << server_.state();
    } else {
        ASSERT_EQ(server_.pactl("unload-module module-null-sink"), 0);
    }
    if (!stand_in) {
        const int32_t rc = drel_start(ctx_);
        EXPECT_EQ(rc, DREL_ERR_FAILED);
        EXPECT_EQ(std::string(drel_last_error(ctx_)).rfind("AudioDeviceStart failed (OSStatus=", 0),
                  0u)
            << drel_last_error(ctx_);
        return;
    }
    ASSERT_TRUE(expect_streams(server_, 0, "the stand-in is the default", "auto_null"));
    ASSERT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
    ASSERT_TRUE(expect_streams(server_, 1, "started on the stand-in", "auto_null"));
    Recorder rec(ctx_);
    rec.record_for(200ms);
    expect_heard(server_, rec, test_signal(kRate, kRate, 5), "auto_null");
}

INSTANTIATE_TEST_SUITE_P(RealServer, StartWhenTheSinkIsGone, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "StandIn" : "NoSinkLeft"; });

} // namespace
} // namespace drel::test
