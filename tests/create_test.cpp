// Creating a capture on the simulated platform: what is asked of the
// platform, in which order, every failure with its code, text and undo, the
// choice of clock device and the stream rate.
#include "setup/create.h"
#include "support/simulated.h"

#include <cmath>
#include <limits>

namespace drel::test {
namespace {

using sim::Fault;
using sim::Op;

// 1852797029 in decimal, which is how the error texts below print it. Refusing the tap with this
// status gives DREL_ERR_ILLEGAL_OPERATION; from the aggregate device or the IO proc it is a plain
// DREL_ERR_FAILED.
constexpr OSStatus kNope = 0x6E6F7065;

// The markers tell an output that drel_create wrote from one it left alone: 0x1 is neither null
// nor a real handle, and -99 is no rate or channel count.
class Create : public Simulated {
  protected:
    // Creates with every output pointer set to a marker.
    int32_t create() {
        rate_ = -99;
        channels_ = -99;
        handle_ = reinterpret_cast<drel_context *>(0x1);
        return drel_create(nullptr, &rate_, &channels_, &handle_);
    }
    void TearDown() override {
        // A handle still at the marker was never written and must not be destroyed. Null does go
        // through, as after a failed create, so drel_destroy has to accept it.
        if (handle_ != reinterpret_cast<drel_context *>(0x1)) {
            drel_destroy(handle_);
        }
        // The base fixture comes last, so that the handle has already given back its platform
        // objects by then.
        Simulated::TearDown();
    }
    int32_t rate_ = 0, channels_ = 0;
    drel_context *handle_ = nullptr;
};

// 36 characters: upper-case hex digits in groups of 8-4-4-4-12.
bool is_uuid_text(const std::string &s) {
    if (s.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23; the last 12 digits
        // fill 24 to 35.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        // A dash position takes nothing but a dash, and any other position only 0-9 or A-F, so
        // lower-case hex is refused.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

TEST_F(Create, BuildsTapAggregateAndRegistrationInOrder) {
    ASSERT_EQ(create(), DREL_OK);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(rate_, 48000);
    EXPECT_EQ(channels_, 1);
    // Creating registers the IO proc but does not start it; that is left to drel_start.
    EXPECT_EQ(handle_->running, 0);
    EXPECT_STREQ(drel_last_error(handle_), "");

    // The list is compared whole, so a platform call added, dropped or moved in create fails here.
    // The tap description is released as soon as the tap exists, and the listeners come last, once
    // there is something to rebuild or stop.
    EXPECT_EQ(sim::calls(),
              (std::vector<std::string>{
                  "autorelease pool push", "OSCheck(14.2)", "CATapDescription",
                  "AudioHardwareCreateProcessTap", "CATapDescription release",
                  "AudioObjectGetPropertyData(sOut)", "AudioObjectGetPropertyData(dOut)",
                  "AudioObjectGetPropertyData(uid )", "AudioObjectGetPropertyDataSize(stm#, input)",
                  "AudioObjectGetPropertyData(uid )", // the default output: the same device?
                  "AudioHardwareCreateAggregateDevice", "AudioObjectGetPropertyData(tfmt)",
                  "AudioDeviceCreateIOProcID", "AudioObjectAddPropertyListenerBlock(dOut, sOut)",
                  "AudioObjectAddPropertyListenerBlock(livn, nsrt)", "autorelease pool pop"}));
    EXPECT_EQ(sim::watched_devices(), std::vector<AudioObjectID>{sim::kSystemOutputId});

    const auto taps = sim::tap_requests();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].name, "vessik-aec-tap");
    EXPECT_TRUE(is_uuid_text(taps[0].uuid)) << taps[0].uuid;
    EXPECT_TRUE(taps[0].mono_mix_of_all_processes);
    EXPECT_TRUE(taps[0].excluded_processes.empty());
    EXPECT_FALSE(taps[0].muted);
    EXPECT_TRUE(taps[0].is_private);

    const auto agg = sim::aggregate(handle_->aggregate_id);
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->name, "vessik-aec-agg");
    // rfind with position 0 matches at the start only. The prefix is 19 characters long, so
    // substr(19) below is the UUID part.
    ASSERT_EQ(agg->uid.rfind("com.vessik.aec.agg.", 0), 0u);
    EXPECT_TRUE(is_uuid_text(agg->uid.substr(19))) << agg->uid;
    EXPECT_NE(agg->uid.substr(19), taps[0].uuid) << "two different fresh UUIDs";
    EXPECT_TRUE(agg->is_private);
    EXPECT_FALSE(agg->is_stacked);
    EXPECT_FALSE(agg->tap_auto_start);
    ASSERT_EQ(agg->taps.size(), 1u);
    // The aggregate device finds the tap by this UUID, so the two must be the same text.
    EXPECT_EQ(agg->taps[0].uid, taps[0].uuid);
    EXPECT_FALSE(agg->taps[0].drift_compensation);
    // The clock device appears twice, as the main sub-device and as the only entry in the
    // sub-device list; both must carry the same UID.
    EXPECT_EQ(agg->main_subdevice, "sim-system-output");
    ASSERT_TRUE(agg->subdevices);
    ASSERT_EQ(agg->subdevices->size(), 1u);
    EXPECT_EQ((*agg->subdevices)[0].uid, "sim-system-output");
}

TEST_F(Create, OptionalOutputsMayBeNull) {
    // The handle goes into the fixture's member so that TearDown destroys it.
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &handle_), DREL_OK);
    EXPECT_NE(handle_, nullptr);
}

TEST_F(Create, TwoCreatesGetDistinctUuidsAndUids) {
    ASSERT_EQ(create(), DREL_OK);
    drel_context *second = nullptr;
    // Both captures are alive at once here, which is when equal UIDs would clash on the platform.
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &second), DREL_OK);
    const auto a = sim::aggregate(handle_->aggregate_id);
    const auto b = sim::aggregate(second->aggregate_id);
    EXPECT_NE(a->uid, b->uid);
    EXPECT_NE(a->taps[0].uid, b->taps[0].uid);
    // The fixture owns only handle_, so the second capture is destroyed by hand.
    drel_destroy(second);
}

TEST_F(Create, NullHandlePointerChangesNothing) {
    // Text planted beforehand shows whether the refused call touched it; starting from empty text,
    // a call that cleared it would go unnoticed.
    set_create_error("earlier failure");
    int32_t rate = -99;
    EXPECT_EQ(drel_create(nullptr, &rate, nullptr, nullptr), DREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(drel_last_error(nullptr), "earlier failure");
    EXPECT_EQ(rate, -99);
    // The argument is checked before the platform is asked for anything, so there is nothing to
    // undo.
    EXPECT_TRUE(sim::calls().empty());
}

// One platform call made to fail, with what the caller gets back and what has to be released. The
// undo list leaves out temporaries, which the test adds itself.
struct FailureCase {
    const char *name;
    Op op;
    Fault fault;
    int32_t code;
    const char *text;
    std::vector<std::string> undo; // release calls after the failure, in order
};
// Names the case in test output (printing its bytes would read padding).
void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class CreateFails : public Create, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreateFails, ReportsAndUndoes) {
    const FailureCase &c = GetParam();
    // The fault is set before create and hits the call named by op; the steps ahead of it succeed,
    // so the undo has real objects to release.
    sim::fail(c.op, c.fault);
    EXPECT_EQ(create(), c.code);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(rate_, -99) << "outputs are not written on failure";
    EXPECT_EQ(channels_, -99);
    EXPECT_STREQ(drel_last_error(nullptr), c.text);
    EXPECT_EQ(sim::live_objects(), 0u);

    // What follows the failing call is the undo, then the temporaries.
    auto log = platform_calls();
    // The search runs from the end because the aggregate device is asked for twice: the undo
    // starts after the second refusal, not the first. Called on the reverse iterator, base()
    // points just past the match, so the failing call itself is not in the list.
    const std::string failing = sim::op_name(c.op);
    auto it = std::find(log.rbegin(), log.rend(), failing);
    ASSERT_NE(it, log.rend());
    std::vector<std::string> after(it.base(), log.end());
    std::vector<std::string> want = c.undo;
    // Only here is the description still held when the call fails. In later failures it was
    // released before the failing call, and when it could not be made there is none.
    if (c.op == Op::CreateTap) {
        want.push_back("CATapDescription release");
    }
    EXPECT_EQ(after, want);
}

const std::vector<std::string> kNoUndo;
// Each list undoes the steps in reverse order, and each longer one puts the newest object in front
// of the list before it. Destroying the tap is preceded by its own OS check, which therefore
// belongs to the undo.
const std::vector<std::string> kTapUndo{"OSCheck(14.2)", "AudioHardwareDestroyProcessTap"};
const std::vector<std::string> kAggregateUndo{"AudioHardwareDestroyAggregateDevice",
                                              "OSCheck(14.2)", "AudioHardwareDestroyProcessTap"};
const std::vector<std::string> kRegistrationUndo{"AudioDeviceDestroyIOProcID",
                                                 "AudioHardwareDestroyAggregateDevice",
                                                 "OSCheck(14.2)", "AudioHardwareDestroyProcessTap"};
// Used when the first listener was added and watching the device then failed: the listener was the
// newest thing made, so it is removed first. When the first listener itself is refused there is
// none to remove, and kRegistrationUndo stands alone.
std::vector<std::string> after_close(std::vector<std::string> undo) {
    undo.insert(undo.begin(), "AudioObjectRemovePropertyListenerBlock");
    return undo;
}

// Fault{0, true} is a call that reports success but gives no object. It counts as a failure too,
// with OSStatus=0 in its text. The aggregate rows fail both attempts, since one refusal alone is
// made good by the retry.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateFails,
    ::testing::Values(
        FailureCase{"os_too_old", Op::OsCheck, Fault{}, DREL_ERR_UNSUPPORTED_OS,
                    "Core Audio Process Tap requires macOS 14.2+", kNoUndo},
        FailureCase{"no_tap_description", Op::MakeTapDescription, Fault{}, DREL_ERR_FAILED,
                    "Failed to allocate CATapDescription", kNoUndo},
        FailureCase{"tap_refused_nope", Op::CreateTap, Fault{kNope}, DREL_ERR_ILLEGAL_OPERATION,
                    "AudioHardwareCreateProcessTap failed (OSStatus=1852797029)", kNoUndo},
        FailureCase{"tap_refused_other", Op::CreateTap, Fault{-50}, DREL_ERR_FAILED,
                    "AudioHardwareCreateProcessTap failed (OSStatus=-50)", kNoUndo},
        FailureCase{"tap_without_id", Op::CreateTap, Fault{0, true}, DREL_ERR_FAILED,
                    "AudioHardwareCreateProcessTap failed (OSStatus=0)", kNoUndo},
        FailureCase{"aggregate_refused_nope_twice", Op::CreateAggregate, Fault{kNope},
                    DREL_ERR_FAILED,
                    "AudioHardwareCreateAggregateDevice failed (OSStatus=1852797029)", kTapUndo},
        FailureCase{"aggregate_without_id_twice", Op::CreateAggregate, Fault{0, true},
                    DREL_ERR_FAILED, "AudioHardwareCreateAggregateDevice failed (OSStatus=0)",
                    kTapUndo},
        FailureCase{"registration_refused_nope", Op::CreateIoProc, Fault{kNope}, DREL_ERR_FAILED,
                    "AudioDeviceCreateIOProcID failed (OSStatus=1852797029)", kAggregateUndo},
        FailureCase{"registration_without_id", Op::CreateIoProc, Fault{0, true}, DREL_ERR_FAILED,
                    "AudioDeviceCreateIOProcID failed (OSStatus=0)", kAggregateUndo},
        FailureCase{"no_device_watch", Op::OpenWatch, Fault{-50}, DREL_ERR_FAILED,
                    "AudioObjectAddPropertyListenerBlock failed (OSStatus=-50)", kRegistrationUndo},
        FailureCase{"device_not_watched", Op::WatchDevice, Fault{-50}, DREL_ERR_FAILED,
                    "AudioObjectAddPropertyListenerBlock failed (OSStatus=-50)",
                    after_close(kRegistrationUndo)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Create, AggregateRetryReportsTheSecondStatus) {
    // This fault is used up by the first attempt, and the next one then meets the retry. Two
    // different statuses show which is reported: 1852797029, not -1.
    sim::fail(Op::CreateAggregate, Fault{-1, false, 1});
    sim::fail(Op::CreateAggregate, Fault{kNope, false, -1});
    EXPECT_EQ(create(), DREL_ERR_FAILED);
    EXPECT_STREQ(drel_last_error(nullptr),
                 "AudioHardwareCreateAggregateDevice failed (OSStatus=1852797029)");
}

TEST_F(Create, AggregateRefusedWithClockDeviceIsRetriedWithTheTapAlone) {
    // One refusal only, so the retry without the clock device goes through and create succeeds.
    sim::fail(Op::CreateAggregate, Fault{kNope, false, 1});
    ASSERT_EQ(create(), DREL_OK);
    const auto requests = sim::aggregate_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The main sub-device and the sub-device list are dropped together; keeping either would still
    // tie the retry to the refused device.
    EXPECT_TRUE(requests[0].main_subdevice && requests[0].subdevices);
    EXPECT_FALSE(requests[1].main_subdevice || requests[1].subdevices);
    EXPECT_EQ(requests[1].uid, requests[0].uid) << "the same description, entries removed";
    // Checks the device that was really built, not just what was asked for: the tap is still in it
    // after the retry.
    const auto live = sim::aggregate(handle_->aggregate_id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->taps.size(), 1u);
    EXPECT_FALSE(live->subdevices);
}

TEST_F(Create, SuccessEmptiesTheCreateText) {
    sim::fail(Op::CreateTap, Fault{kNope, false, 1});
    // The failed create leaves handle_ null, so the next create can overwrite it without losing a
    // capture.
    ASSERT_EQ(create(), DREL_ERR_ILLEGAL_OPERATION);
    ASSERT_STRNE(drel_last_error(nullptr), "");
    ASSERT_EQ(create(), DREL_OK);
    EXPECT_STREQ(drel_last_error(nullptr), "");

    // A handle's text never shows a later create failure.
    sim::fail(Op::OsCheck, Fault{0, false, 1});
    // A separate variable keeps handle_ on the live capture, whose own text is read below. The
    // failure text belongs to the create call and is read with a null handle.
    drel_context *none = nullptr;
    EXPECT_EQ(drel_create(nullptr, nullptr, nullptr, &none), DREL_ERR_UNSUPPORTED_OS);
    EXPECT_STREQ(drel_last_error(handle_), "");
}

// --- the clock device -------------------------------------------------------

// A device's UID, or one of these two markers.
constexpr const char *kAbsent = "<absent>";
// A device that exists but gives no UID, unlike kAbsent, where there is no device at all.
constexpr const char *kNullUid = "<null>";

// The markers are recognised by address, not by their text, so the table rows must pass the
// constants themselves.
sim::OutputDevice device(const char *uid) {
    if (uid == kAbsent) {
        return {false, std::nullopt};
    }
    return {true, uid == kNullUid ? std::nullopt : std::optional<std::string>(uid)};
}

// The two outputs as the platform shows them, the faults in reading them, and the UID expected as
// clock in the first aggregate request.
struct DeviceCase {
    const char *name;
    const char *system_output;
    const char *default_output;
    Fault system_read_fault; // times 0: none
    Fault uid_read_fault;
    const char *want_master; // null: no main sub-device
};
void PrintTo(const DeviceCase &c, std::ostream *os) {
    *os << c.name;
}

class ClockDevice : public Create, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(ClockDevice, IsTheSystemOutputElseTheDefaultOutput) {
    const DeviceCase &c = GetParam();
    sim::Config config;
    config.system_output = device(c.system_output);
    config.default_output = device(c.default_output);
    // The devices have to be in place before create, which reads them while it builds the
    // aggregate device.
    sim::reset(config);
    sim::fail(Op::ReadSystemOutput, c.system_read_fault);
    sim::fail(Op::ReadUid, c.uid_read_fault);
    // Refuse once, so both attempts show what was asked.
    sim::fail(Op::CreateAggregate, Fault{-1, false, 1});
    ASSERT_EQ(create(), DREL_OK);
    const auto requests = sim::aggregate_requests();
    // A refusal is followed by a second attempt even when the first named no clock device, so both
    // requests exist in each row.
    ASSERT_EQ(requests.size(), 2u);
    if (c.want_master != nullptr) {
        EXPECT_EQ(requests[0].main_subdevice, c.want_master);
        ASSERT_TRUE(requests[0].subdevices);
        ASSERT_EQ(requests[0].subdevices->size(), 1u);
        EXPECT_EQ((*requests[0].subdevices)[0].uid, c.want_master);
    } else {
        EXPECT_FALSE(requests[0].main_subdevice);
        EXPECT_FALSE(requests[0].subdevices);
    }
    // Whatever the first request asked for, the second is for the tap alone.
    EXPECT_FALSE(requests[1].main_subdevice || requests[1].subdevices);
}

// The tests pass their faults to sim::fail unconditionally, so a row without one needs times 0; a
// default Fault would make the call fail.
constexpr Fault kNone{0, false, 0};

// The default output stands in only when the system output gives no device: absent, a failed read,
// or a read without an id. Once a device is found, failing to get its UID means no clock at all:
// uid_read_fails expects null, not DEF.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockDevice,
    ::testing::Values(DeviceCase{"system_output", "SYS", "DEF", kNone, kNone, "SYS"},
                      DeviceCase{"no_system_output", kAbsent, "DEF", kNone, kNone, "DEF"},
                      DeviceCase{"system_read_fails", "SYS", "DEF", Fault{-10}, kNone, "DEF"},
                      DeviceCase{"system_read_gives_no_id", "SYS", "DEF", Fault{0, true}, kNone,
                                 "DEF"},
                      DeviceCase{"no_device_at_all", kAbsent, kAbsent, kNone, kNone, nullptr},
                      DeviceCase{"empty_uid", "", "DEF", kNone, kNone, nullptr},
                      DeviceCase{"null_uid", kNullUid, "DEF", kNone, kNone, nullptr},
                      DeviceCase{"uid_read_fails", "SYS", "DEF", kNone, Fault{-3}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// --- a clock device that also records -----------------------------------------

// An output device with input streams (a headset in its call profile, an
// audio interface) would bring its microphone into the aggregate device ahead
// of the tap; it is left out, and the reference holds only what plays. An
// output-only device stays the clock.
struct RecordingCase {
    const char *name;
    unsigned input_streams;
    Fault count_fault; // times 0: none
    bool want_clock;
};
void PrintTo(const RecordingCase &c, std::ostream *os) {
    *os << c.name;
}

// Only the system output gets input streams or a failing count here; the default output keeps the
// simulated platform's settings.
class RecordingDevice : public Create, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(RecordingDevice, NeverBringsItsMicrophoneIntoTheReference) {
    const RecordingCase &c = GetParam();
    sim::Config config;
    config.system_output.input_streams = c.input_streams;
    sim::reset(config);
    // A count that cannot be read is treated like a device that records: unreadable_streams has 0
    // streams and still expects no clock.
    sim::fail(Op::ReadInputStreams, c.count_fault);
    ASSERT_EQ(create(), DREL_OK);
    const auto agg = sim::aggregate(handle_->aggregate_id);
    ASSERT_TRUE(agg);
    // Create returns DREL_OK either way; leaving the device out costs the clock, not the capture.
    EXPECT_EQ(agg->main_subdevice.has_value(), c.want_clock);
    EXPECT_EQ(agg->subdevices.has_value(), c.want_clock);

    // One IO cycle of the aggregate device as built: the tap's counting
    // signal, and whatever input streams its sub-devices bring.
    ASSERT_TRUE(sim::run_cycle(handle_->aggregate_id));
    std::vector<float> out(1024);
    // One cycle brings 480 frames, fewer than the 1024 asked for, so the read returns what there
    // is. The cycle is run by hand, without drel_start.
    ASSERT_EQ(drel_read_f32(handle_, out.data(), 1024), 480);
    // The tap's signal counts up from 0, so sample i must equal i. A microphone stream taken in
    // its place or mixed into it would break the count.
    for (int i = 0; i < 480; ++i) {
        ASSERT_EQ(out[i], static_cast<float>(i)) << "sample " << i;
    }
}

// One input stream is enough to leave the device out; the row with four shows that more make no
// difference.
INSTANTIATE_TEST_SUITE_P(Table, RecordingDevice,
                         ::testing::Values(RecordingCase{"output_only", 0, kNone, true},
                                           RecordingCase{"headset", 1, kNone, false},
                                           RecordingCase{"interface", 4, kNone, false},
                                           RecordingCase{"unreadable_streams", 0, Fault{-10},
                                                         false}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the stream rate ---------------------------------------------------------

struct RateCase {
    // An empty optional stands for a rate the platform cannot read, as opposed to one it reads
    // with a useless value.
    const char *name;
    std::optional<Float64> tap_rate;
    std::optional<Float64> nominal_rate;
    int32_t want;
};
void PrintTo(const RateCase &c, std::ostream *os) {
    *os << c.name;
}

class Rate : public Create, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Rate, TapFormatElseNominalElse48000) {
    const RateCase &c = GetParam();
    sim::Config config;
    config.tap_rate = c.tap_rate;
    config.nominal_rate = c.nominal_rate;
    sim::reset(config);
    ASSERT_EQ(create(), DREL_OK);
    EXPECT_EQ(rate_, c.want);
    // The handle keeps the same rate the caller was given, so the two cannot disagree.
    EXPECT_EQ(handle_->sample_rate, c.want);
}

constexpr Float64 kNaN = std::numeric_limits<Float64>::quiet_NaN();
constexpr Float64 kInf = std::numeric_limits<Float64>::infinity();

// Both sources follow the same rules: at least 8000 before rounding, halves up, and a result that
// fits 32 bits. So 7999.9 is refused although it would round to 8000, and 2147483647.4 passes
// while 2147483647.5 would become 2147483648 and falls to the nominal rate. If that fails too,
// 48000 is used.
INSTANTIATE_TEST_SUITE_P(
    Table, Rate,
    ::testing::Values(RateCase{"tap_44100", 44100.0, 96000.0, 44100},
                      RateCase{"tap_exactly_8000", 8000.0, 96000.0, 8000},
                      RateCase{"fraction_below_half_down", 44100.49, 96000.0, 44100},
                      RateCase{"half_rounds_up", 44100.5, 96000.0, 44101},
                      RateCase{"tap_below_8000_uses_nominal", 7999.9, 96000.0, 96000},
                      RateCase{"tap_nan_uses_nominal", kNaN, 32000.0, 32000},
                      RateCase{"tap_unreadable_uses_nominal", std::nullopt, 22050.0, 22050},
                      RateCase{"tap_too_large_uses_nominal", 3e9, 16000.0, 16000},
                      RateCase{"tap_infinite_uses_nominal", kInf, 16000.0, 16000},
                      RateCase{"largest_that_fits", 2147483647.4, 16000.0, 2147483647},
                      RateCase{"rounds_past_32_bits", 2147483647.5, 16000.0, 16000},
                      RateCase{"nominal_fraction", 0.0, 11025.5, 11026},
                      RateCase{"both_below_8000", 100.0, 7999.0, 48000},
                      RateCase{"both_unreadable", std::nullopt, std::nullopt, 48000},
                      RateCase{"both_nan", kNaN, kNaN, 48000},
                      RateCase{"negative", -48000.0, -1.0, 48000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Create, RateReadWithFailingStatusIsNotUsed) {
    // The two ways a read can be useless: a failing status, whose value must not be looked at, and
    // a success that leaves 0, which is below 8000. With both sources gone, the rate falls back to
    // 48000.
    sim::fail(Op::ReadTapFormat, Fault{-1});
    sim::fail(Op::ReadNominalRate, Fault{0, true}); // success that leaves the zeroed value
    ASSERT_EQ(create(), DREL_OK);
    EXPECT_EQ(rate_, 48000);
}

} // namespace
} // namespace drel::test
