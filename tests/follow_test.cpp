// A running capture follows the output device: the simulated platform's
// devices change under a started handle, and the handle goes on at its rate
// behind the same ring, or delivers nothing and says why.
#include "setup/follow.h"
#include "support/simulated.h"

#include <chrono>
#include <functional>
#include <thread>

namespace drel::test {
namespace {

using sim::Fault;
using sim::Op;
using Clock = std::chrono::steady_clock;

// Reads until samples arrive (true) or `wait` passes (false).
bool delivers(drel_context *ctx, std::chrono::milliseconds wait = std::chrono::seconds(1)) {
    float buf[4096];
    drel_read_f32(ctx, buf, 4096); // what came before
    const auto end = Clock::now() + wait;
    while (Clock::now() < end) {
        if (drel_read_f32(ctx, buf, 4096) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

long count(const std::vector<std::string> &log, const char *call) {
    return std::count(log.begin(), log.end(), std::string(call));
}

void switch_default_output(sim::Config &c) {
    c.default_output.uid = "sim-headphones";
}
void switch_both_outputs(sim::Config &c) {
    c.system_output = {true, "sim-headphones"};
    c.default_output = {true, "sim-headphones"};
}
void remove_clock_device(sim::Config &c) {
    c.system_output.present = false;
    c.default_output.uid = "sim-speakers";
}
void clock_rate_only(sim::Config &c) { // the tap keeps its own rate
    c.nominal_rate = 24000.0;
}
void call_profile_rate(sim::Config &c) { // a Bluetooth headset's call profile
    c.tap_rate = 16000.0;
    c.nominal_rate = 16000.0;
}

struct ChangeCase {
    const char *name;
    std::vector<std::function<void(sim::Config &)>> changes; // none: a notice alone
    Fault aggregate_fault;                                   // times 0: none
    long rebuilds;
    bool delivering;
    const char *clock; // the new aggregate's main sub-device (when delivering); null: none
    bool drift;
    AudioObjectID watched;
    const char *text;                                  // the handle's error text afterwards
    unsigned notice = platform::kDefaultDeviceChanged; // sent when there are no changes
};
void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class FollowsTheOutput : public Simulated, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FollowsTheOutput, RebuildsBehindTheSameHandle) {
    const ChangeCase &c = GetParam();
    drel_context *ctx = nullptr;
    int32_t rate = 0;
    ASSERT_EQ(drel_create(nullptr, &rate, nullptr, &ctx), DREL_OK);
    ASSERT_EQ(drel_start(ctx), DREL_OK);
    ASSERT_TRUE(delivers(ctx));
    const AudioObjectID before = ctx->aggregate_id;
    sim::clear_calls();
    sim::fail(Op::CreateAggregate, c.aggregate_fault);

    // Changes made while the listener's queue is busy reach it as one.
    sim::hold_notifications(true);
    if (c.changes.empty()) {
        sim::notify_watches(c.notice);
    }
    for (const auto &change : c.changes) {
        sim::change_devices(change);
    }
    sim::hold_notifications(false);
    sim::wait_for_watches();

    const auto log = platform_calls();
    EXPECT_EQ(sim::watch_calls(), 1u);
    EXPECT_EQ(count(log, "AudioHardwareCreateProcessTap"), c.rebuilds);
    EXPECT_EQ(count(log, "AudioDeviceStop"), c.rebuilds) << "the old IO stopped first";
    EXPECT_EQ(ctx->running, 1) << "the caller's start holds";
    // Where nothing may come, no IO callback registration is left (below):
    // a short look suffices.
    EXPECT_EQ(delivers(ctx, std::chrono::milliseconds(c.delivering ? 1000 : 200)), c.delivering);
    EXPECT_STREQ(drel_last_error(ctx), c.text);
    EXPECT_EQ(sim::watched_devices(), std::vector<AudioObjectID>{c.watched});
    if (c.delivering) {
        EXPECT_EQ(sim::live_objects(), 4u) << "tap, aggregate, registration, watch";
        const auto agg = sim::aggregate(ctx->aggregate_id);
        ASSERT_TRUE(agg);
        if (c.clock != nullptr) {
            EXPECT_EQ(agg->main_subdevice, c.clock);
        } else {
            EXPECT_FALSE(agg->main_subdevice || agg->subdevices) << "the tap alone";
        }
        EXPECT_EQ(agg->taps[0].drift_compensation, c.drift);
        EXPECT_EQ(ctx->aggregate_id != before, c.rebuilds > 0);
    } else {
        EXPECT_EQ(sim::live_objects(), 1u) << "the watch alone";
        EXPECT_EQ(drel_start(ctx), DREL_OK) << "already started";
        drel_stop(ctx);
        EXPECT_EQ(drel_start(ctx), DREL_ERR_FAILED) << "nothing to start at this rate";
        EXPECT_STREQ(drel_last_error(ctx), c.text);
    }
    drel_destroy(ctx);
    EXPECT_EQ(sim::live_objects(), 0u);
}

const char *const kSystem = "sim-system-output";
const char *const kRateText = "The output device now runs at 16000 Hz, not the 48000 Hz of this "
                              "capture: nothing is delivered until it returns";

INSTANTIATE_TEST_SUITE_P(
    Table, FollowsTheOutput,
    ::testing::Values(
        ChangeCase{
            "no_change", {}, {0, false, 0}, 0, true, kSystem, false, sim::kSystemOutputId, ""},
        ChangeCase{"device_notice_without_change",
                   {},
                   {0, false, 0},
                   0,
                   true,
                   kSystem,
                   false,
                   sim::kSystemOutputId,
                   "",
                   platform::kWatchedDeviceChanged},
        ChangeCase{"both_defaults_switched",
                   {switch_both_outputs},
                   {0, false, 0},
                   1,
                   true,
                   "sim-headphones",
                   false,
                   sim::kSystemOutputId,
                   ""},
        // Alerts stay on the old device: it stays the clock, and the tap,
        // which carries what plays elsewhere, is drift-compensated.
        ChangeCase{"default_output_switched",
                   {switch_default_output},
                   {0, false, 0},
                   1,
                   true,
                   kSystem,
                   true,
                   sim::kSystemOutputId,
                   ""},
        ChangeCase{"clock_device_removed",
                   {remove_clock_device},
                   {0, false, 0},
                   1,
                   true,
                   "sim-speakers",
                   false,
                   sim::kDefaultOutputId,
                   ""},
        ChangeCase{"rate_changed",
                   {call_profile_rate},
                   {0, false, 0},
                   1,
                   false,
                   nullptr,
                   false,
                   sim::kSystemOutputId,
                   kRateText},
        // An aggregate device whose clock and tap disagree stops calling
        // back: the tap alone goes on at its own rate.
        ChangeCase{"clock_rate_changed",
                   {clock_rate_only},
                   {0, false, 0},
                   1,
                   true,
                   nullptr,
                   false,
                   sim::kSystemOutputId,
                   ""},
        ChangeCase{
            "burst",
            {switch_default_output, switch_both_outputs, remove_clock_device, switch_both_outputs},
            {0, false, 0},
            1,
            true,
            "sim-headphones",
            false,
            sim::kSystemOutputId,
            ""},
        // The new device is watched even so: its return to the capture's
        // rate is what ends the wait.
        ChangeCase{"switched_to_another_rate",
                   {remove_clock_device, call_profile_rate},
                   {0, false, 0},
                   1,
                   false,
                   nullptr,
                   false,
                   sim::kDefaultOutputId,
                   kRateText},
        ChangeCase{"rebuild_refused",
                   {switch_both_outputs},
                   {-50, false, -1},
                   1,
                   false,
                   nullptr,
                   false,
                   sim::kSystemOutputId,
                   "AudioHardwareCreateAggregateDevice failed (OSStatus=-50)"}),
    [](const auto &info) { return std::string(info.param.name); });

class Follow : public Simulated {};

TEST_F(Follow, AStoppedCaptureIsRebuiltStoppedAndRecoversFromAFailedRebuild) {
    drel_context *ctx = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK);
    sim::change_devices(call_profile_rate);
    sim::wait_for_watches();
    EXPECT_EQ(drel_start(ctx), DREL_ERR_FAILED);
    EXPECT_STREQ(drel_last_error(ctx), kRateText);

    // The call ends: the device is back at the capture's rate.
    sim::change_devices([](sim::Config &c) {
        c.tap_rate = 48000.0;
        c.nominal_rate = 48000.0;
    });
    sim::wait_for_watches();
    EXPECT_EQ(sim::cycles_delivered(), 0u) << "a rebuild starts only what the caller started";
    ASSERT_EQ(drel_start(ctx), DREL_OK);
    EXPECT_TRUE(delivers(ctx));
    EXPECT_STREQ(drel_last_error(ctx), kRateText) << "the last message stays";
    drel_destroy(ctx);
}

// Destroy and stop while a rebuild may run: nothing runs after destroy
// returns, nothing is left, and a stop holds. Sanitizers watch the rest.
TEST_F(Follow, DestroyAndStopRacingAChange) {
    for (int round = 0; round < 20; ++round) {
        drel_context *ctx = nullptr;
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK);
        ASSERT_EQ(drel_start(ctx), DREL_OK);
        sim::change_devices(round % 2 == 0 ? switch_both_outputs : remove_clock_device);
        if (round % 4 < 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
            drel_stop(ctx);
            sim::wait_for_watches();
            const auto cycles = sim::cycles_delivered();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(sim::cycles_delivered(), cycles) << "stopped stays stopped";
        }
        drel_destroy(ctx);
        EXPECT_EQ(sim::live_objects(), 0u);
        for (const auto &p : sim::problems()) {
            ADD_FAILURE() << p;
        }
        sim::reset();
    }
}

} // namespace
} // namespace drel::test
