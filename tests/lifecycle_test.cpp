// Start, stop and teardown on the simulated platform, and audio delivered by
// its IO thread through the public functions.
#include "interface/lifecycle.h"
#include "support/simulated.h"

#include <chrono>
#include <thread>

namespace drel::test {
namespace {

using sim::Fault;
using sim::Op;

// Gives each test a fresh handle that has not been started, with the call log emptied after
// creation so that it holds just what the test itself causes.
class Lifecycle : public Simulated {
  protected:
    void SetUp() override {
        Simulated::SetUp();
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx_), DREL_OK);
        sim::clear_calls();
    }
    void TearDown() override {
        // The handle goes first because destroying it still calls the simulated platform. A test
        // that destroys it early must set ctx_ to null, which drel_destroy accepts, or it would be
        // destroyed twice here.
        drel_destroy(ctx_);
        Simulated::TearDown();
    }
    drel_context *ctx_ = nullptr;
};

// The calls that tear down a stopped handle, in order. The system version is checked just before
// the tap is destroyed.
const std::vector<std::string> kRelease{
    "AudioObjectRemovePropertyListenerBlock", "AudioDeviceDestroyIOProcID",
    "AudioHardwareDestroyAggregateDevice", "OSCheck(14.2)", "AudioHardwareDestroyProcessTap"};

TEST_F(Lifecycle, StartStopAndRestartCallThePlatformOnlyWhenNeeded) {
    drel_stop(ctx_); // never started: nothing
    EXPECT_EQ(drel_start(ctx_), DREL_OK);
    EXPECT_EQ(drel_start(ctx_), DREL_OK); // already running: no second call
    EXPECT_EQ(ctx_->running, 1);
    drel_stop(ctx_);
    drel_stop(ctx_); // already stopped: nothing
    EXPECT_EQ(ctx_->running, 0);
    EXPECT_EQ(drel_start(ctx_), DREL_OK);
    // Six public calls come down to three platform calls.
    EXPECT_EQ(platform_calls(), (std::vector<std::string>{"AudioDeviceStart", "AudioDeviceStop",
                                                          "AudioDeviceStart"}));
}

TEST_F(Lifecycle, DestroyRunningStopsFirstThenReleasesInReverse) {
    ASSERT_EQ(drel_start(ctx_), DREL_OK);
    sim::clear_calls();
    drel_destroy(ctx_);
    ctx_ = nullptr;
    auto want = kRelease;
    // The stop belongs after the listener is removed and before the IO proc is destroyed.
    want.insert(want.begin() + 1, "AudioDeviceStop");
    EXPECT_EQ(platform_calls(), want);
    EXPECT_EQ(sim::live_objects(), 0u);
}

TEST_F(Lifecycle, DestroyStoppedReleasesWithoutStop) {
    ASSERT_EQ(drel_start(ctx_), DREL_OK);
    drel_stop(ctx_);
    sim::clear_calls();
    drel_destroy(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(platform_calls(), kRelease);
    drel_destroy(nullptr);
    drel_stop(nullptr);
}

TEST_F(Lifecycle, TeardownTwiceReleasesOnce) {
    ASSERT_EQ(drel_start(ctx_), DREL_OK);
    // Unlike drel_destroy, this releases the platform objects but leaves the handle itself, so its
    // fields can still be inspected.
    cleanup_context(ctx_);
    EXPECT_EQ(ctx_->tap_id, 0u);
    EXPECT_EQ(ctx_->aggregate_id, 0u);
    EXPECT_EQ(ctx_->io_proc_id, nullptr);
    EXPECT_EQ(ctx_->running, 0);
    sim::clear_calls();
    cleanup_context(ctx_);
    // The cleared ids make the second pass skip the releases; the version check still runs because
    // it does not depend on them.
    EXPECT_EQ(platform_calls(), std::vector<std::string>{"OSCheck(14.2)"});
    EXPECT_EQ(drel_start(ctx_), DREL_ERR_FAILED) << "nothing left to start";
}

struct StartFailure {
    OSStatus status;
    int32_t code;
    const char *text;
};

TEST_F(Lifecycle, FailedStartWritesTheHandleTextOnly) {
    // The first status has an error code of its own, and the other two fall back to
    // DREL_ERR_FAILED. The text prints the status as a signed decimal, so 0x6E6F7065 appears as
    // 1852797029.
    const StartFailure cases[] = {
        {0x6E6F7065, DREL_ERR_ILLEGAL_OPERATION, "AudioDeviceStart failed (OSStatus=1852797029)"},
        {-10875, DREL_ERR_FAILED, "AudioDeviceStart failed (OSStatus=-10875)"},
        {0x77686174, DREL_ERR_FAILED, "AudioDeviceStart failed (OSStatus=2003329396)"}};
    // Seeds the text read through a null handle, so a failed start that wrote there instead of to
    // its own handle would be noticed.
    set_create_error("create text");
    for (const auto &c : cases) {
        sim::fail(Op::Start, Fault{c.status, false, 1});
        EXPECT_EQ(drel_start(ctx_), c.code);
        EXPECT_EQ(ctx_->running, 0);
        EXPECT_STREQ(drel_last_error(ctx_), c.text);
        EXPECT_STREQ(drel_last_error(nullptr), "create text");
        drel_stop(ctx_); // after a failed start: nothing
    }
    // The injected fault is used up by now, so the same handle can start after three failures.
    EXPECT_EQ(drel_start(ctx_), DREL_OK);
    EXPECT_STREQ(drel_last_error(ctx_), cases[2].text) << "a success leaves the old message";
    EXPECT_EQ(drel_start(nullptr), DREL_ERR_INVALID_ARGUMENT);
}

TEST_F(Lifecycle, StopWithAFailingStatusStillStops) {
    ASSERT_EQ(drel_start(ctx_), DREL_OK);
    sim::fail(Op::Stop, Fault{-1, false, 1});
    drel_stop(ctx_);
    // The flag is cleared even though the platform reported an error, so the handle counts as
    // stopped.
    EXPECT_EQ(ctx_->running, 0);
    drel_stop(ctx_); // the device really stops at teardown
    drel_destroy(ctx_);
    ctx_ = nullptr;
}

// Waits until reads have returned at least `want` samples; checks each read is
// one unbroken run of the counting signal.
std::size_t read_counting(drel_context *ctx, std::size_t want) {
    std::vector<float> dst(kRingCapacity);
    std::size_t got = 0;
    // If the IO thread stalls, the loop ends after five seconds with a short count, which fails
    // the caller's check instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < want && std::chrono::steady_clock::now() < deadline) {
        const int32_t n = drel_read_f32(ctx, dst.data(), static_cast<int32_t>(dst.size()));
        // Each sample is compared with the first of the same read, so nothing is claimed about a
        // gap between two reads.
        for (int32_t i = 1; i < n; ++i) {
            EXPECT_EQ(dst[static_cast<std::size_t>(i)], dst[0] + static_cast<float>(i));
        }
        got += static_cast<std::size_t>(n > 0 ? n : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

TEST_F(Lifecycle, AudioFlowsWhileRunningAndStaysReadableAfterStop) {
    ASSERT_EQ(drel_start(ctx_), DREL_OK);
    EXPECT_GE(read_counting(ctx_, 4800), 4800u);
    drel_stop(ctx_);
    const auto cycles = sim::cycles_delivered();
    sim::run_cycle(ctx_->aggregate_id); // one more cycle, as the device's last
    // Leaves time for a stray cycle from the IO thread to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sim::cycles_delivered(), cycles) << "no IO cycle after stop returned";

    std::vector<float> dst(1000);
    EXPECT_EQ(drel_read_f32(ctx_, dst.data(), 1000), 480) << "buffered before stop";
    // The read before took the whole backlog of 480, less than the 1000 asked for, so an immediate
    // second read finds nothing and returns 0, not an error.
    EXPECT_EQ(drel_read_f32(ctx_, dst.data(), 1000), 0);
}

struct LayoutCase {
    sim::Layout layout;
    unsigned channels;
};

TEST_F(Lifecycle, EveryDeliveredLayoutArrivesAsTheMonoMix) {
    const LayoutCase cases[] = {
        {sim::Layout::Mono, 1}, {sim::Layout::Interleaved, 6}, {sim::Layout::Planar, 3}};
    for (const auto &c : cases) {
        // The handle from SetUp was made under the default stream, so it is destroyed before the
        // simulation is reset and a new one is created for this layout.
        drel_destroy(ctx_);
        // Cleared at once, so that if creation fails below, TearDown does not destroy the old
        // handle again.
        ctx_ = nullptr;
        sim::Config config;
        config.stream.layout = c.layout;
        config.stream.channels = c.channels;
        config.stream.frames_per_cycle = 256;
        sim::reset(config);
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx_), DREL_OK);
        ASSERT_EQ(drel_start(ctx_), DREL_OK);
        // At 256 frames a cycle this takes at least eight cycles. read_counting() also checks that
        // the mix rises by exactly 1 per frame, whatever the layout.
        EXPECT_GE(read_counting(ctx_, 2048), 2048u);
    }
}

} // namespace
} // namespace drel::test
