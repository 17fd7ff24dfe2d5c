// Every platform call that create and start make, failed in every way — a
// status, 'nope', success without an object, or a status after writing
// plausible values into the outputs — through a whole
// create / start / read / stop / destroy cycle: the result codes, the message
// and where it lands, and nothing left behind (objects here, memory under
// LeakSanitizer).
#include "support/simulated.h"

#include <optional>
#include <string>
#include <vector>

namespace drel::test {
namespace {

using sim::Fault;
using sim::Op;

constexpr OSStatus kNope = 0x6E6F7065;

enum class Kind { Status, Nope, NoObject, Junk };

struct Case {
    Op op;
    Kind kind;
};

Fault fault_of(Kind kind) {
    switch (kind) {
    case Kind::Status: return Fault{-50, false, -1};
    case Kind::Nope: return Fault{kNope, false, -1};
    case Kind::NoObject: return Fault{0, true, -1};
    case Kind::Junk: return Fault{-50, false, -1, true};
    }
    return {};
}

OSStatus status_of(Kind kind) {
    return kind == Kind::Status || kind == Kind::Junk ? -50 : kind == Kind::Nope ? kNope : 0;
}

// What the cycle must report.
struct Outcome {
    int32_t create = DREL_OK;
    std::string create_text; // empty: none
    int32_t start = DREL_OK;
    std::string start_text;
    // The clock device create settles on: a value a failed read left behind
    // never takes part.
    std::optional<std::string> main_subdevice = std::string("sim-system-output");
};

Outcome expected(const Case &c) {
    Outcome o;
    const std::string status = std::to_string(status_of(c.kind));
    auto create_fails = [&](int32_t code, std::string text) {
        o.create = code;
        o.create_text = std::move(text);
    };
    switch (c.op) {
    case Op::OsCheck:
        create_fails(DREL_ERR_UNSUPPORTED_OS, "Core Audio Process Tap requires macOS 14.2+");
        break;
    case Op::MakeTapDescription:
        create_fails(DREL_ERR_FAILED, "Failed to allocate CATapDescription");
        break;
    case Op::CreateTap:
        create_fails(c.kind == Kind::Nope ? DREL_ERR_ILLEGAL_OPERATION : DREL_ERR_FAILED,
                     "AudioHardwareCreateProcessTap failed (OSStatus=" + status + ")");
        break;
    case Op::CreateAggregate:
        create_fails(DREL_ERR_FAILED,
                     "AudioHardwareCreateAggregateDevice failed (OSStatus=" + status + ")");
        break;
    case Op::CreateIoProc:
        create_fails(DREL_ERR_FAILED, "AudioDeviceCreateIOProcID failed (OSStatus=" + status + ")");
        break;
    case Op::OpenWatch: // no watch: the capture could not follow the output device
        create_fails(DREL_ERR_FAILED,
                     "AudioObjectAddPropertyListenerBlock failed (OSStatus=" + status + ")");
        break;
    case Op::WatchDevice:
        if (c.kind != Kind::NoObject) { // status 0: the device is watched
            create_fails(DREL_ERR_FAILED,
                         "AudioObjectAddPropertyListenerBlock failed (OSStatus=" + status + ")");
        }
        break;
    case Op::Start:
        if (c.kind != Kind::NoObject) { // status 0: the start went through
            o.start = c.kind == Kind::Nope ? DREL_ERR_ILLEGAL_OPERATION : DREL_ERR_FAILED;
            o.start_text = "AudioDeviceStart failed (OSStatus=" + status + ")";
        }
        break;
    case Op::ReadUid: o.main_subdevice.reset(); break;
    case Op::ReadInputStreams: // unreadable: the device may record, so it is left out
        if (c.kind != Kind::NoObject) {
            o.main_subdevice.reset();
        }
        break;
    default: // the other reads: create falls back and succeeds
        break;
    }
    return o;
}

class FaultSweep : public Simulated, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultSweep, ReportsTheRightCodeAndTextAndLeavesNothing) {
    const Case &c = GetParam();
    const Outcome want = expected(c);
    sim::fail(c.op, fault_of(c.kind));

    drel_context *ctx = nullptr;
    int32_t rate = 0;
    ASSERT_EQ(drel_create(nullptr, &rate, nullptr, &ctx), want.create);
    EXPECT_EQ(drel_last_error(nullptr), want.create_text);
    if (want.create != DREL_OK) {
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(sim::live_objects(), 0u);
        return;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(sim::aggregate(ctx->aggregate_id)->main_subdevice, want.main_subdevice);
    EXPECT_EQ(drel_start(ctx), want.start);
    EXPECT_EQ(drel_last_error(ctx), want.start_text);
    EXPECT_STREQ(drel_last_error(nullptr), "") << "a start failure stays on the handle";
    drel_stop(ctx);
    sim::run_cycle(ctx->aggregate_id); // one cycle, with the IO thread stopped: one producer
    float buf[1024];
    EXPECT_GE(drel_read_f32(ctx, buf, 1024), 480); // that cycle, and maybe the IO thread's
    drel_destroy(ctx);
    EXPECT_EQ(sim::live_objects(), 0u);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (Op op : {Op::OsCheck, Op::MakeTapDescription, Op::CreateTap, Op::ReadSystemOutput,
                  Op::ReadDefaultOutput, Op::ReadUid, Op::CreateAggregate, Op::ReadTapFormat,
                  Op::ReadNominalRate, Op::ReadInputStreams, Op::CreateIoProc, Op::OpenWatch,
                  Op::WatchDevice, Op::Start}) {
        for (Kind kind : {Kind::Status, Kind::Nope, Kind::NoObject, Kind::Junk}) {
            cases.push_back({op, kind});
        }
    }
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    std::string op = sim::op_name(info.param.op);
    std::string name;
    for (char ch : op) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            name += ch;
        }
    }
    const char *kinds[] = {"Status", "Nope", "NoObject", "Junk"};
    return name + "_" + kinds[static_cast<int>(info.param.kind)];
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultSweep, ::testing::ValuesIn(all_cases()), case_name);

} // namespace
} // namespace drel::test
