// The Windows capture logic below COM, on a scripted endpoint with its own
// clock: what Wine cannot show (no packets during silence, default-device
// changes, vanishing devices, integer mix formats) is played out here.
#include "setup/wasapi/capture_loop.h"
#if defined(_WIN32)
#include "setup/wasapi/statuses.h"

#include <audioclient.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace drel::wasapi {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr OSStatus kInvalidated = static_cast<OSStatus>(0x88890004); // AUDCLNT_E_DEVICE_INVALIDATED
constexpr OSStatus kNotFound = static_cast<OSStatus>(0x80070490);    // E_NOTFOUND

// --- the silence clock -------------------------------------------------------

TEST(SilenceClock, FillsOnlyTheTimeNoPacketCovers) {
    SilenceClock clock(kRate, 0.05);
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
TEST(SilenceClock, AFillThatRanAheadCostsThePacketsFirstFramesNotTheTimeBase) {
    SilenceClock stamped(kRate, 0.05);
    stamped.start(0.0);
    stamped.on_packet(0.0, 480, false);
    EXPECT_EQ(stamped.on_idle(1.0), 45120u); // up to 0.95 s
    // After a gap, a packet captured at 0.94 s: its first 10 ms were filled.
    EXPECT_EQ(stamped.on_packet(0.94, 960, false).skip, 480u);
    EXPECT_EQ(stamped.delivered(), 46080u); // ends at 0.96 s, as the packet does
    const auto next = stamped.on_packet(0.96, 480, false);
    EXPECT_EQ(next.zeros + next.skip, 0u);

    SilenceClock positioned(kRate, 0.05);
    positioned.start(0.0);
    positioned.on_packet(0.0, 480, false);
    EXPECT_EQ(positioned.on_idle(0.2), 6720u);
    // The stream went on without a gap: 6720 filled frames are paid back
    // from the packets that follow, across packet boundaries.
    EXPECT_EQ(positioned.on_packet(0.5, 4800, true).skip, 4800u);
    EXPECT_EQ(positioned.on_packet(0.5, 4800, true).skip, 1920u);
    EXPECT_EQ(positioned.on_packet(0.5, 4800, true).skip, 0u);
    EXPECT_EQ(positioned.delivered(), 480u + 3 * 4800); // the stream's own length
}

// Nothing plays when the capture starts: the silence filled from the start
// and the first packet's timestamp together keep the time base.
TEST(SilenceClock, AFirstPacketAfterSilenceLandsAtItsTime) {
    SilenceClock clock(kRate, 0.05);
    clock.start(0.0);
    EXPECT_EQ(clock.on_idle(1.0), 45600u); // up to 0.95 s
    const auto plan = clock.on_packet(1.0, 480, false);
    EXPECT_EQ(plan.zeros, 2400u);
    EXPECT_EQ(clock.delivered(), 48000u + 480);
}

TEST(SilenceClock, AGapLongerThanTheRingHoldsIsCappedAndTimeGoesOn) {
    SilenceClock clock(kRate, 0.05);
    clock.start(0.0);
    EXPECT_EQ(clock.on_idle(3600.0), 65536u); // an hour asleep: no hour of zeros
    EXPECT_EQ(clock.on_idle(3600.1), 4800u);  // then on at the rate
}

// --- sample conversion -------------------------------------------------------

TEST(SampleConvert, IntegerMixFormatsAtFullScaleAndZero) {
    const unsigned char s16[] = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x40};
    const unsigned char s24[] = {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0x40};
    const unsigned char s32[] = {0, 0, 0, 0x80, 0, 0, 0, 0x40, 0, 0, 0, 0xc0, 0, 0, 0, 0};
    struct Case {
        SampleEncoding encoding;
        const unsigned char *in;
        float want[4];
    } cases[] = {
        {SampleEncoding::Int16, s16, {-1.0f, 32767 / 32768.0f, 0.0f, 0.5f}},
        {SampleEncoding::Int24, s24, {-1.0f, 8388607 / 8388608.0f, -1 / 8388608.0f, 0.5f}},
        {SampleEncoding::Int32, s32, {-1.0f, 0.5f, -0.5f, 0.0f}},
    };
    for (const auto &c : cases) {
        float out[4];
        to_float(c.encoding, c.in, 4, out);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(out[i], c.want[i]) << static_cast<int>(c.encoding) << " sample " << i;
        }
    }
}

#if defined(_WIN32)
// HRESULTs keep their bits (the texts show them as signed decimals); a
// refused access is the refusal the core reports as an illegal operation.
TEST(Statuses, HresultsBecomeStatuses) {
    EXPECT_EQ(status_of(S_OK), 0);
    EXPECT_EQ(status_of(S_FALSE), 0);
    EXPECT_EQ(status_of(E_ACCESSDENIED), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(status_of(AUDCLNT_E_DEVICE_INVALIDATED), -2004287484);
    EXPECT_EQ(status_of(E_OUTOFMEMORY), static_cast<OSStatus>(0x8007000E));
}
#endif

// --- the loop ----------------------------------------------------------------

// One endpoint the loop may open: its format and the packets it will send.
struct ScriptedDevice {
    StreamFormat format{kRate, 2, SampleEncoding::Float32};
    double gone_at = std::numeric_limits<double>::infinity(); // next() fails from then on
    struct Sent {
        double time; // captured at; ready 10 ms later
        std::vector<unsigned char> bytes;
        std::uint32_t frames;
        bool silent;
        bool continuous = true; // no gap after the packet before it
        double ready = -1;      // readable from; 10 ms after `time` unless set
        double ready_at() const { return ready >= 0 ? ready : time + 0.01; }
    };
    std::deque<Sent> packets;

    // Float frames of the device's format: every channel `value + i * step`.
    void send(double time, std::uint32_t frames, float value, float step = 0, bool silent = false,
              bool continuous = true) {
        const std::uint32_t channels = format.channels;
        std::vector<float> v(frames * channels);
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                v[channels * i + c] = value + static_cast<float>(i) * step;
            }
        }
        Sent s{time, {}, frames, silent, continuous};
        s.bytes.resize(v.size() * sizeof(float));
        std::memcpy(s.bytes.data(), v.data(), s.bytes.size());
        packets.push_back(std::move(s));
    }
};

// The default endpoint is devices[current]; time runs as the loop waits.
class ScriptedEndpoint : public Endpoint {
  public:
    std::vector<ScriptedDevice> devices{1};
    std::size_t current = 0;
    double time = 0;
    double stop_at = 1.0;
    std::deque<std::pair<double, std::size_t>> default_changes; // at, new default
    std::vector<std::pair<double, std::size_t>> opens;          // at, which (failed ones too)
    int open_count = 0;
    bool is_open = false;
    bool fresh = false; // nothing read since the open
    std::size_t opened = 0;

    OSStatus open(std::uint32_t rate, StreamFormat *format) override {
        EXPECT_EQ(rate, kRate);
        EXPECT_FALSE(is_open);
        opens.emplace_back(time, current);
        ScriptedDevice &d = devices[current];
        if (time >= d.gone_at) {
            return kNotFound;
        }
        is_open = true;
        opened = current;
        fresh = true;
        *format = d.format;
        return 0;
    }
    void close() override { is_open = false; }
    Wake wait(std::uint32_t timeout_ms) override {
        const double until = time + timeout_ms / 1000.0;
        double next = until;
        if (is_open && !devices[opened].packets.empty()) {
            next = std::min(next, devices[opened].packets.front().ready_at());
        }
        if (!default_changes.empty()) {
            next = std::min(next, default_changes.front().first);
        }
        time = std::max(time, std::min(next, stop_at));
        if (time >= stop_at) {
            return Wake::Stop;
        }
        if (!default_changes.empty() && default_changes.front().first <= time) {
            current = default_changes.front().second;
            default_changes.pop_front();
            return Wake::DefaultChanged;
        }
        return next < until ? Wake::Packet : Wake::Timeout;
    }
    OSStatus next(Packet *packet) override {
        ScriptedDevice &d = devices[opened];
        if (time >= d.gone_at) {
            return kInvalidated;
        }
        if (d.packets.empty() || d.packets.front().ready_at() > time) {
            return 0;
        }
        const auto &s = d.packets.front();
        packet->data = s.bytes.data();
        packet->frames = s.frames;
        packet->silent = s.silent;
        packet->time = s.time;
        packet->continuous = s.continuous && !fresh;
        fresh = false;
        return 0;
    }
    void release(std::uint32_t frames) override {
        ASSERT_EQ(devices[opened].packets.front().frames, frames);
        devices[opened].packets.pop_front();
    }
    double now() override { return time; }
};

// What reached the callback: each frame's first channel.
struct Received {
    std::vector<float> samples;
    static OSStatus proc(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in,
                         const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *,
                         void *client) {
        auto *self = static_cast<Received *>(client);
        const AudioBuffer &b = in->mBuffers[0];
        EXPECT_EQ(in->mNumberBuffers, 1u);
        const auto *f = static_cast<const float *>(b.mData);
        const std::size_t frames = b.mDataByteSize / sizeof(float) / b.mNumberChannels;
        for (std::size_t i = 0; i < frames; ++i) {
            self->samples.push_back(f[i * b.mNumberChannels]);
        }
        return 0;
    }
};

struct LoopRun {
    ScriptedEndpoint endpoint;
    Received received;
    OSStatus first = -1;
    void go() {
        CaptureLoop loop(endpoint, Delivery{&Received::proc, &received, 7, kRate});
        first = loop.open_first();
        if (first == 0) {
            loop.run();
        }
    }
};

TEST(CaptureLoop, PacketsPassWholeAndSilentOnesAsZeros) {
    LoopRun r;
    r.endpoint.devices[0].send(0.00, 480, 0.25f, 0.001f);
    r.endpoint.devices[0].send(0.01, 480, 7.0f, 0, /*silent*/ true); // junk behind the flag
    r.endpoint.devices[0].send(0.02, 480, -0.5f);
    r.endpoint.stop_at = 0.035;
    r.go();
    ASSERT_EQ(r.first, 0);
    ASSERT_EQ(r.received.samples.size(), 1440u);
    EXPECT_FLOAT_EQ(r.received.samples[479], 0.25f + 479 * 0.001f);
    for (std::size_t i = 480; i < 960; ++i) {
        ASSERT_EQ(r.received.samples[i], 0.0f) << i;
    }
    EXPECT_EQ(r.received.samples[960], -0.5f);
    EXPECT_FALSE(r.endpoint.is_open);
}

TEST(CaptureLoop, AnIntegerMixFormatIsConverted) {
    LoopRun r;
    auto &d = r.endpoint.devices[0];
    d.format.encoding = SampleEncoding::Int16;
    d.format.channels = 1;
    ScriptedDevice::Sent s{0.0, {0x00, 0x40, 0x00, 0xc0}, 2, false};
    d.packets.push_back(s);
    r.endpoint.stop_at = 0.02;
    r.go();
    ASSERT_EQ(r.received.samples.size(), 2u);
    EXPECT_EQ(r.received.samples[0], 0.5f);
    EXPECT_EQ(r.received.samples[1], -0.5f);
}

// Windows sends nothing while nothing plays: the host still gets silence at
// the stream rate, and the sound afterwards lands where it belongs in time.
TEST(CaptureLoop, SilenceWithoutPacketsKeepsTheTimeBase) {
    LoopRun r;
    r.endpoint.devices[0].send(0.00, 480, 0.1f);
    r.endpoint.devices[0].send(1.01, 480, 0.9f, 0, false, false); // a second of nothing, then sound
    r.endpoint.stop_at = 1.025;
    r.go();
    ASSERT_EQ(r.received.samples.size(), 48000u + 960u);
    EXPECT_EQ(r.received.samples[479], 0.1f);
    EXPECT_EQ(r.received.samples[480], 0.0f);
    EXPECT_EQ(r.received.samples[48479], 0.0f);
    EXPECT_EQ(r.received.samples[48480], 0.9f); // at 1.01 s exactly
}

// Wine stamps packets when they are read, and a loaded machine reads them in
// bursts: a stream without gaps passes whole, with no silence added.
TEST(CaptureLoop, PacketsReadInBurstsWithLateTimestampsPassWhole) {
    LoopRun r;
    auto &d = r.endpoint.devices[0];
    for (int i = 0; i < 20; ++i) {
        const double read = i < 10 ? 0.01 * (i + 1) : 0.19; // packets 10..19 after a stall
        d.send(read, 480, static_cast<float>(i));
        d.packets.back().ready = read;
    }
    r.endpoint.stop_at = 0.2;
    r.go();
    ASSERT_EQ(r.received.samples.size(), 20u * 480);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(r.received.samples[i * 480], static_cast<float>(i)) << i;
    }
}

TEST(CaptureLoop, FollowsTheDefaultEndpointAndFillsTheSwitch) {
    LoopRun r;
    r.endpoint.devices.resize(2);
    r.endpoint.devices[0].send(0.00, 480, 0.1f);
    r.endpoint.devices[0].send(0.01, 480, 0.2f); // still queued when the change comes
    r.endpoint.devices[1].format.channels = 6;   // a different layout is fine
    r.endpoint.devices[1].send(0.10, 480, 0.3f);
    r.endpoint.default_changes.push_back({0.0205, 1});
    r.endpoint.stop_at = 0.12;
    r.go();
    ASSERT_EQ(r.endpoint.opens.size(), 2u);
    EXPECT_EQ(r.endpoint.opens[1].second, 1u);
    EXPECT_NEAR(r.endpoint.opens[1].first, 0.0205, 1e-9); // at once
    ASSERT_EQ(r.received.samples.size(), 5280u);          // 0 .. 0.11 s
    EXPECT_EQ(r.received.samples[959], 0.2f);             // the old endpoint drained first
    EXPECT_EQ(r.received.samples[960], 0.0f);
    EXPECT_EQ(r.received.samples[4800], 0.3f); // at 0.10 s
}

// Unplugged: the endpoint fails and cannot be opened again; the system then
// names a default the capture cannot use (another rate), and at last a good
// one. Meanwhile the loop retries, backing off, and the silence keeps coming.
TEST(CaptureLoop, AVanishedEndpointIsReplacedWhenAUsableOneIsThere) {
    LoopRun r;
    r.endpoint.devices.resize(3);
    r.endpoint.devices[0].send(0.00, 480, 0.1f);
    r.endpoint.devices[0].gone_at = 0.02;
    r.endpoint.devices[1].format.rate = 44100;
    r.endpoint.devices[2].send(0.60, 480, 0.7f);
    r.endpoint.default_changes = {{0.2, 1}, {0.5, 2}};
    r.endpoint.stop_at = 0.615;
    r.go();
    const auto &opens = r.endpoint.opens;
    ASSERT_GE(opens.size(), 6u);
    EXPECT_NEAR(opens[1].first, 0.02, 1e-9); // at once
    double last_gap = 0;
    for (std::size_t i = 2; i < opens.size() && opens[i].second == 0; ++i) {
        const double gap = opens[i].first - opens[i - 1].first;
        EXPECT_GE(gap, std::max(0.05, last_gap * 1.5)) << i; // backing off
        last_gap = gap;
    }
    EXPECT_EQ(opens[opens.size() - 1].second, 2u);
    EXPECT_NEAR(opens[opens.size() - 1].first, 0.5, 1e-9); // a new default: tried at once
    bool tried_44100 = false;
    for (const auto &o : opens) {
        tried_44100 |= o.second == 1;
        EXPECT_LE(o.first, 0.5 + 1e-9);
    }
    EXPECT_TRUE(tried_44100);
    ASSERT_EQ(r.received.samples.size(), 28800u + 480u);
    EXPECT_EQ(r.received.samples[479], 0.1f);
    for (std::size_t i = 480; i < 28800; ++i) {
        ASSERT_EQ(r.received.samples[i], 0.0f) << i;
    }
    EXPECT_EQ(r.received.samples[28800], 0.7f);
}

} // namespace
} // namespace drel::wasapi
