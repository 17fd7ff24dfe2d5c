// The Windows capture logic below COM, on a scripted endpoint with its own
// clock: what Wine cannot show (no packets during silence, default-device
// changes, vanishing devices, integer mix formats) is played out here.
#include "setup/wasapi/capture_loop.h"
#include "setup/wasapi/packet_timing.h"
#include "support/handle.h"
#if defined(_WIN32)
#include "setup/wasapi/statuses.h"

#include <audioclient.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace drel::wasapi {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr OSStatus kInvalidated = static_cast<OSStatus>(0x88890004); // AUDCLNT_E_DEVICE_INVALIDATED
constexpr OSStatus kNotFound = static_cast<OSStatus>(0x80070490);    // E_NOTFOUND

// --- how a packet sits in time ----------------------------------------------

// The previous packet ended at device position 4800 and at 1.0 s, and a
// look at 0.995 s found nothing more; each row is the next 10 ms packet as
// the endpoint describes it.
TEST(PacketTiming, ContinuityNeedsFlagPositionAndTimeToAgree) {
    const double m = CaptureLoop::kFillMargin;
    const PacketTrail before{true, 4800, 1.0};
    struct Row {
        const char *what;
        bool discontinuity, timestamp_error;
        std::uint64_t position;
        double stamp, now;
        std::uint32_t queued;
        double last_empty;
        bool first;
        bool continuous;
        double time;
    } rows[] = {
        {"follows on", false, false, 4800, 1.0, 1.012, 480, 0.995, false, true, 1.0},
        {"flagged", true, false, 4800, 1.0, 1.012, 480, 0.995, false, false, 1.0},
        {"position jumps", false, false, 9600, 1.0, 1.012, 480, 0.995, false, false, 1.0},
        {"position repeats", false, false, 4320, 1.0, 1.012, 480, 0.995, false, false, 1.0},
        {"first of a stream", false, false, 4800, 1.0, 1.012, 480, 0.0, true, false, 1.0},
        {"late within the margin", false, false, 4800, 1.0 + m, 1.012 + m, 480, 0.995, false, true,
         1.0 + m},
        {"5 s later, nothing else says so", false, false, 4800, 6.0, 6.012, 480, 6.005, false,
         false, 6.0},
        {"stamp flagged unusable", false, true, 4800, 1.0, 6.012, 480, 6.005, false, false, 6.002},
        {"no stamp", false, false, 4800, 0.0, 1.012, 480, 0.995, false, true, 1.002},
        {"no stamp, 5 s later", false, false, 4800, 0.0, 6.012, 480, 6.005, false, false, 6.002},
        {"stale stamp, 5 s later", false, false, 4800, 1.0, 6.012, 480, 6.005, false, false, 6.002},
        {"the reader stalled 300 ms", false, false, 4800, 1.0, 1.31, 480, 0.995, false, true, 1.0},
        {"held back 300 ms after a look found nothing", false, false, 4800, 1.0, 1.31, 480, 1.25,
         false, false, 1.3},
        {"stamped when read, 20 waiting", false, false, 4800, 1.2, 1.2, 9600, 0.995, false, true,
         1.0},
        {"stamp in the future", false, false, 4800, 1.5, 1.012, 480, 0.995, false, true, 1.002},
        {"backlog, flagged every time", true, false, 4800, 1.0, 1.2, 9600, 0.995, false, false,
         1.0},
    };
    for (const Row &row : rows) {
        PacketFacts f;
        f.frames = 480;
        f.discontinuity = row.discontinuity;
        f.timestamp_error = row.timestamp_error;
        f.position = row.position;
        f.stamp = row.stamp;
        f.now = row.now;
        f.queued = row.queued;
        f.last_empty = row.last_empty;
        const PacketTiming t = time_packet(f, row.first ? PacketTrail{} : before, kRate, m);
        EXPECT_EQ(t.continuous, row.continuous) << row.what;
        EXPECT_NEAR(t.time, row.time, 1e-9) << row.what;
        EXPECT_EQ(t.trail.next_position, row.position + 480) << row.what;
        EXPECT_NEAR(t.trail.next_time, row.time + 0.01, 1e-9) << row.what;
    }
}

// --- a pause, then sound again -----------------------------------------------

// Sound for half a second, a pause with no packets, then sound again, read
// as the capture loop reads: what the endpoint says about the first packets
// after the pause varies by row.
enum class Flag { None, OnResume, Always };
enum class Position { Follows, Jumps, Repeats };
enum class Stamp { Exact, Error, None, Stale };

struct PauseRow {
    double pause;
    Flag flag;
    Position position;
    Stamp stamp;
};

struct PauseResult {
    std::vector<float> out; // each delivered frame: its real frame's number, or 0 for fill
    std::uint64_t real = 0; // real frames sent
    double end = 0;         // capture time the last packet ends at
};

PauseResult play_pause(const PauseRow &row) {
    constexpr std::uint32_t kFrames = 480;
    const double margin = CaptureLoop::kFillMargin;
    struct Sent {
        double captured;
        PacketFacts facts;
    };
    std::vector<Sent> sent;
    std::uint64_t position = 0;
    for (int i = 0; i < 100; ++i) {
        const bool after = i >= 50;
        const double captured = 0.01 * i + (after ? row.pause : 0);
        PacketFacts f;
        f.frames = kFrames;
        f.discontinuity = row.flag == Flag::Always || (row.flag == Flag::OnResume && i == 50);
        if (i == 50 && row.position == Position::Jumps) {
            position += static_cast<std::uint64_t>(std::llround(row.pause * kRate));
        } else if (i == 50 && row.position == Position::Repeats) {
            position -= kFrames;
        }
        f.position = position;
        position += kFrames;
        f.stamp = captured;
        if (after && row.stamp != Stamp::Exact) {
            f.timestamp_error = row.stamp == Stamp::Error;
            f.stamp = row.stamp == Stamp::Stale ? captured - row.pause : 0;
        }
        sent.push_back({captured, f});
    }
    PauseResult r;
    r.real = sent.size() * kFrames;
    r.end = sent.back().captured + kFrames / static_cast<double>(kRate);
    TimeKeeper clock(kRate, margin);
    clock.start(0.0);
    PacketTrail trail;
    std::size_t next = 0;
    double last_empty = 0;
    float number = 0;
    const auto zeros = [&](std::uint64_t n) { r.out.insert(r.out.end(), n, 0.0f); };
    // Each packet is readable 12 ms after its capture began; the loop looks every millisecond.
    for (int ms = 1; next < sent.size(); ++ms) {
        const double now = ms / 1000.0;
        while (next < sent.size() && sent[next].captured + 0.012 <= now) {
            PacketFacts f = sent[next].facts;
            f.now = now;
            f.queued = kFrames; // Windows counts the next packet only
            f.last_empty = last_empty;
            const PacketTiming t = time_packet(f, trail, kRate, margin);
            trail = t.trail;
            const auto plan = clock.on_packet(t.time, f.frames, t.continuous);
            zeros(plan.zeros);
            for (std::uint32_t i = 0; i < f.frames; ++i) {
                number += 1;
                if (i >= plan.skip) {
                    r.out.push_back(number);
                }
            }
            ++next;
        }
        last_empty = now; // nothing more to read
        zeros(clock.on_idle(now));
    }
    return r;
}

// Every real frame arrives, once and in order, whatever the endpoint says
// about the packets after a pause; and the delivery keeps time with the
// clock. A pause shorter than a packet plus the fill margin whose packets
// all claim to follow on cannot be told from late packets: it may cost its
// own length in time, never audio.
TEST(TimeKeeper, APauseNeverCostsRealAudioOrTime) {
    for (const double pause : {0.03, 0.2, 1.0, 5.0}) {
        for (const Flag flag : {Flag::None, Flag::OnResume, Flag::Always}) {
            for (const Position position :
                 {Position::Follows, Position::Jumps, Position::Repeats}) {
                for (const Stamp stamp : {Stamp::Exact, Stamp::Error, Stamp::None, Stamp::Stale}) {
                    const PauseResult r = play_pause({pause, flag, position, stamp});
                    SCOPED_TRACE(testing::Message()
                                 << "pause " << pause << " s, flag " << static_cast<int>(flag)
                                 << ", position " << static_cast<int>(position) << ", stamp "
                                 << static_cast<int>(stamp));
                    std::vector<float> real;
                    std::copy_if(r.out.begin(), r.out.end(), std::back_inserter(real),
                                 [](float v) { return v != 0; });
                    ASSERT_EQ(real.size(), r.real);
                    for (std::size_t i = 0; i < real.size(); ++i) {
                        ASSERT_EQ(real[i], static_cast<float>(i + 1)) << i;
                    }
                    // The clock may place a packet up to the reading delay late (2 ms here).
                    const double off = static_cast<double>(r.out.size()) / kRate - r.end;
                    const double may_lose = pause <= 0.01 + CaptureLoop::kFillMargin ? pause : 0;
                    EXPECT_LE(off, 0.0021);
                    EXPECT_GE(off, -may_lose - 0.0021);
                }
            }
        }
    }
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
    // open() fails with `refusal` from `refused_from` until `refused_until`,
    // naming `refusal_call`; a stream opened before `refused_from` fails
    // then (taken over in exclusive mode).
    OSStatus refusal = 0;
    const char *refusal_call = "IAudioClient::Initialize";
    double refused_from = 0;
    double refused_until = 0;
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
    PacketTrail trail; // the open stream's last packet
    std::uint64_t position = 0;
    double last_empty = 0; // when next() last found nothing
    std::size_t opened = 0;
    double opened_at = 0;
    // The handle's text (drel_last_error) at each of `look_at`, as time passes them.
    drel_context *handle = nullptr;
    std::deque<double> look_at;
    std::vector<std::string> seen;

    OSStatus open(std::uint32_t rate, StreamFormat *format, const char **failed_call) override {
        EXPECT_EQ(rate, kRate);
        EXPECT_FALSE(is_open);
        opens.emplace_back(time, current);
        ScriptedDevice &d = devices[current];
        if (time >= d.gone_at) {
            *failed_call = "IMMDeviceEnumerator::GetDefaultAudioEndpoint";
            return kNotFound;
        }
        if (time >= d.refused_from && time < d.refused_until) {
            *failed_call = d.refusal_call;
            return d.refusal;
        }
        is_open = true;
        opened = current;
        opened_at = time;
        trail = {};
        last_empty = 0;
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
        while (!look_at.empty() && look_at.front() <= time) {
            seen.emplace_back(drel_last_error(handle));
            look_at.pop_front();
        }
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
        if (time >= d.gone_at || (opened_at < d.refused_from && time >= d.refused_from)) {
            return kInvalidated;
        }
        if (d.packets.empty() || d.packets.front().ready_at() > time) {
            last_empty = time;
            return 0;
        }
        const auto &s = d.packets.front();
        packet->data = s.bytes.data();
        packet->frames = s.frames;
        packet->silent = s.silent;
        // Judged as the Windows endpoint judges its packets.
        PacketFacts facts;
        facts.frames = s.frames;
        facts.discontinuity = !s.continuous;
        facts.position = position;
        facts.stamp = s.time;
        facts.now = time;
        facts.last_empty = last_empty;
        // Everything waiting, as Wine counts it.
        for (const auto &waiting : d.packets) {
            facts.queued += waiting.ready_at() <= time ? waiting.frames : 0;
        }
        const PacketTiming timing = time_packet(facts, trail, kRate, CaptureLoop::kFillMargin);
        packet->time = timing.time;
        packet->continuous = timing.continuous;
        trail = timing.trail;
        position += s.frames;
        return 0;
    }
    bool records_default() override { return opened == current; }
    void release(std::uint32_t frames) override {
        ASSERT_EQ(devices[opened].packets.front().frames, frames);
        devices[opened].packets.pop_front();
    }
    double now() override { return time; }
};

// What reached the callback: each frame's first channel.
struct Received {
    std::vector<float> samples;
    const double *clock = nullptr; // when set: the time of each delivery is kept
    std::vector<std::pair<double, std::size_t>> deliveries; // at, frames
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
        if (self->clock != nullptr) {
            self->deliveries.emplace_back(*self->clock, frames);
        }
        return 0;
    }
};

struct LoopRun {
    ScriptedEndpoint endpoint;
    Received received;
    OSStatus first = -1;
    void go() {
        CaptureLoop loop(endpoint, Delivery{&Received::proc, &received, 7, kRate, endpoint.handle});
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
// bursts: a stream without gaps passes whole, with no silence added, as long
// as the stall stays within the fill margin.
TEST(CaptureLoop, PacketsReadInBurstsWithLateTimestampsPassWhole) {
    LoopRun r;
    auto &d = r.endpoint.devices[0];
    const double stall_end = 0.10 + CaptureLoop::kFillMargin - 0.005; // nothing read from 0.10 s
    for (int i = 0; i < 20; ++i) {
        const double read = i < 10 ? 0.01 * (i + 1) : std::max(stall_end, 0.01 * (i + 1));
        d.send(read, 480, static_cast<float>(i));
        d.packets.back().ready = read;
    }
    r.endpoint.stop_at = 0.205;
    r.go();
    ASSERT_EQ(r.received.samples.size(), 20u * 480);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(r.received.samples[i * 480], static_cast<float>(i)) << i;
    }
}

// An endpoint that sends packets through silence (Wine always; Windows while
// any application keeps a stream playing) pauses only when the machine
// stalls: there a longer stall passes whole too. A pause that proves to be
// real silence (the packet after it does not follow on) brings the short
// margin back.
TEST(CaptureLoop, AStallOnAnEndpointThatStreamsThroughSilencePassesWhole) {
    struct Row {
        const char *name;
        int silence_first;   // silent packets before the sound: 0 none, 1 zeros (Wine), 2
                             // flagged silent with junk in them (Windows)
        bool real_pause_too; // a pause with a gap (playback stopped) before the stall
        double stall;        // seconds with nothing to read
        double margin;       // the fill margin that should hold during the stall
    };
    const double m = CaptureLoop::kFillMargin, long_m = CaptureLoop::kStallMargin;
    const Row rows[] = {
        {"no silent packets: the short margin", 0, false, 0.15, m},
        {"zero packets first: the long margin", 1, false, 0.15, long_m},
        {"flagged silent packets first: the long margin", 2, false, 0.15, long_m},
        {"silent packets, then a real pause: the short margin again", 1, true, 0.15, m},
        {"a stall beyond the long margin", 1, false, 0.35, long_m},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoopRun r;
        auto &d = r.endpoint.devices[0];
        int tick = 0;            // in packets of 10 ms, so that times add up exactly
        std::vector<float> sent; // what a stall-free capture would hold, in order
        auto packet = [&](float value, bool silent = false) {
            d.send(tick * 0.01, 480, value, 0, silent);
            sent.insert(sent.end(), 480, silent ? 0.0f : value);
            ++tick;
        };
        for (int i = 0; row.silence_first != 0 && i < 10; ++i) {
            packet(row.silence_first == 1 ? 0.0f : 7.0f, row.silence_first == 2);
        }
        packet(1.0f);
        if (row.real_pause_too) {
            // Playback stopped: nothing sent, the fill keeps time; only the
            // next packet's time shows the pause, as on Windows.
            tick += 50;
            sent.insert(sent.end(), 24000, 0.0f);
            packet(2.0f);
        }
        // Nothing readable for `stall` seconds, then everything at once.
        const int stall_end = tick + static_cast<int>(std::lround(row.stall * 100));
        for (int i = 0; i < 40; ++i) {
            packet(static_cast<float>(10 + i));
            d.packets.back().ready = std::max(stall_end, tick) * 0.01;
        }
        r.endpoint.stop_at = tick * 0.01 + 0.005;
        r.go();
        ASSERT_EQ(r.received.samples.size(), sent.size()); // the time base holds
        std::size_t filled = 0;                            // sound the fill stood in for
        for (std::size_t i = 0; i < sent.size(); ++i) {
            filled += r.received.samples[i] != sent[i] ? 1 : 0;
        }
        // The stall beyond the margin, give or take one look of the loop.
        const double want = std::max(0.0, row.stall - row.margin) * kRate;
        EXPECT_NEAR(static_cast<double>(filled), want, want > 0 ? 480.0 : 0.0);
    }
}

// What the host sees when playback stops and starts again (Windows sends
// nothing in between): the reference waits for the fill margin before silence
// flows, then catches up at once with the silence it still owes when sound
// resumes. Both are the margin at most, plus one look of the loop: the short
// one, or the long one when silent packets came before the stop.
TEST(CaptureLoop, StoppingAndResumingCostsTheFillMarginAtMost) {
    const double look = CaptureLoop::kPollMs / 1000.0;
    for (const bool silent_first : {false, true}) {
        SCOPED_TRACE(silent_first ? "silent packets before the stop" : "sound until the stop");
        LoopRun r;
        r.received.clock = &r.endpoint.time;
        auto &d = r.endpoint.devices[0];
        for (int i = 0; i < 100; ++i) {
            const double at = 0.01 * i + (i >= 50 ? 1.0 : 0.0); // silence from 0.5 s to 1.5 s
            d.send(at, 480, 0.5f, 0, silent_first && i >= 40 && i < 50);
        }
        r.endpoint.stop_at = 2.005;
        r.go();
        ASSERT_EQ(r.received.samples.size(), 96000u); // every frame of 0 .. 2 s
        double longest_wait = 0, burst = 0;
        for (std::size_t i = 1; i < r.received.deliveries.size(); ++i) {
            const auto &[at, frames] = r.received.deliveries[i];
            longest_wait = std::max(longest_wait, at - r.received.deliveries[i - 1].first);
            // Frames handed over at one moment, beyond the packet that came then.
            double together = 0;
            for (std::size_t j = i;
                 j < r.received.deliveries.size() && r.received.deliveries[j].first == at; ++j) {
                together += static_cast<double>(r.received.deliveries[j].second) / kRate;
            }
            burst = std::max(burst, together - 0.01);
        }
        const double m = silent_first ? CaptureLoop::kStallMargin : CaptureLoop::kFillMargin;
        std::printf("%s: stop: no samples for %.0f ms; resume: %.0f ms of silence at once\n",
                    silent_first ? "silent packets first" : "sound until the stop",
                    1000 * longest_wait, 1000 * burst);
        EXPECT_LE(longest_wait, m + look + 1e-9);
        EXPECT_LE(burst, m + 1e-9);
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
    // Once the notifications have been quiet for the settling time.
    EXPECT_NEAR(r.endpoint.opens[1].first, 0.0205 + CaptureLoop::kSettle, 0.011);
    ASSERT_EQ(r.received.samples.size(), 5280u); // 0 .. 0.11 s
    EXPECT_EQ(r.received.samples[959], 0.2f);    // the old endpoint drained first
    EXPECT_EQ(r.received.samples[960], 0.0f);
    EXPECT_EQ(r.received.samples[4800], 0.3f); // at 0.10 s
}

// Notifications come in bursts, and some name the endpoint already
// recorded: the capture moves once, to where the burst ends, or not at all.
TEST(CaptureLoop, ABurstOfDefaultChangesIsFollowedOnce) {
    struct Row {
        const char *what;
        std::deque<std::pair<double, std::size_t>> changes;
        std::vector<std::size_t> opened; // which endpoints were opened, in order
    } rows[] = {
        {"the same endpoint named again", {{0.02, 0}}, {0}},
        {"away and back", {{0.02, 1}, {0.025, 0}}, {0}},
        {"three in a row", {{0.02, 1}, {0.022, 2}, {0.026, 1}}, {0, 1}},
        {"two apart", {{0.02, 1}, {0.2, 2}}, {0, 1, 2}},
    };
    for (Row &row : rows) {
        LoopRun r;
        r.endpoint.devices.resize(3);
        r.endpoint.default_changes = row.changes;
        r.endpoint.stop_at = 0.4;
        r.go();
        std::vector<std::size_t> opened;
        for (const auto &o : r.endpoint.opens) {
            opened.push_back(o.second);
        }
        EXPECT_EQ(opened, row.opened) << row.what;
        // Silence throughout, up to the margin and a look of the loop before the end.
        EXPECT_GE(static_cast<double>(r.received.samples.size()),
                  (0.4 - CaptureLoop::kFillMargin - 0.011) * kRate)
            << row.what;
    }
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

// Starting with no endpoint to record is a start: silence at the rate until
// there is one. A refusal still fails the start.
TEST(CaptureLoop, StartingWithoutAnEndpointDeliversSilenceUntilThereIsOne) {
    constexpr OSStatus kInUse = static_cast<OSStatus>(0x8889000A); // AUDCLNT_E_DEVICE_IN_USE
    constexpr OSStatus kRefused = kAudioHardwareIllegalOperationError;
    struct Row {
        const char *what;
        OSStatus refusal;
        bool starts;
    } rows[] = {
        {"no output device", kNotFound, true},
        {"held in exclusive mode", kInUse, true},
        {"access refused", kRefused, false},
    };
    for (const Row &row : rows) {
        LoopRun r;
        auto &d = r.endpoint.devices[0];
        d.refusal = row.refusal;
        d.refused_until = 0.3; // then usable (a device plugged in, the other application gone)
        d.send(0.5, 480, 0.5f);
        r.endpoint.stop_at = 0.515;
        r.go();
        if (!row.starts) {
            EXPECT_EQ(r.first, row.refusal) << row.what;
            EXPECT_TRUE(r.received.samples.empty()) << row.what;
            continue;
        }
        ASSERT_EQ(r.first, 0) << row.what;
        ASSERT_EQ(r.received.samples.size(), 24480u) << row.what; // 0 .. 0.51 s
        EXPECT_EQ(r.received.samples[23999], 0.0f) << row.what;
        EXPECT_EQ(r.received.samples[24000], 0.5f) << row.what; // at 0.5 s
        EXPECT_GE(r.endpoint.opens.size(), 3u) << row.what;     // retried, backing off
        EXPECT_LE(r.endpoint.opens.size(), 6u) << row.what;
    }
}

// While the capture cannot record, the handle's text says why; once it
// records again the text stays, until another message replaces it. The
// causes: an exclusive-mode application, an engine that will not convert to
// the capture's rate, no output device, the audio service down, an endpoint
// invalidated as it opens.
TEST(CaptureLoop, WhileItCannotRecordTheTextSaysWhy) {
    constexpr auto kInUse = static_cast<OSStatus>(0x8889000A); // AUDCLNT_E_DEVICE_IN_USE
    constexpr auto kServiceDown =
        static_cast<OSStatus>(0x88890010); // AUDCLNT_E_SERVICE_NOT_RUNNING
    enum class Cause { None, Refused, RefusedWhileRunning, OtherRate, Unplugged };
    struct Row {
        const char *what;
        Cause cause;
        OSStatus refusal;
        const char *refusal_call;
        const char *want; // at 0.2 s, while it lasts, and after it ended at 0.3 s
    } rows[] = {
        {"recording throughout", Cause::None, 0, nullptr, ""},
        {"held in exclusive mode from the start", Cause::Refused, kInUse,
         "IAudioClient::Initialize", "IAudioClient::Initialize failed (OSStatus=-2004287478)"},
        {"taken in exclusive mode while running", Cause::RefusedWhileRunning, kInUse,
         "IAudioClient::Initialize", "IAudioClient::Initialize failed (OSStatus=-2004287478)"},
        {"the engine gives only another rate", Cause::OtherRate, 0, nullptr,
         "IAudioClient::Initialize failed (OSStatus=-2004287480)"},
        {"unplugged, no other output", Cause::Unplugged, 0, nullptr,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed (OSStatus=-2147023728)"},
        {"the audio service down", Cause::Refused, kServiceDown, "IMMDevice::Activate",
         "IMMDevice::Activate failed (OSStatus=-2004287472)"},
        {"invalidated as it opens", Cause::Refused, kInvalidated, "IAudioClient::Initialize",
         "IAudioClient::Initialize failed (OSStatus=-2004287484)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const test::Handle handle = test::make_handle();
        LoopRun r;
        r.endpoint.handle = handle.get();
        r.endpoint.look_at = {0.05, 0.2, 0.6};
        r.endpoint.devices.resize(2);
        auto &d = r.endpoint.devices[0];
        const bool from_start = row.cause == Cause::Refused || row.cause == Cause::OtherRate;
        if (!from_start) {
            d.send(0.0, 480, 0.25f);
        }
        switch (row.cause) {
        case Cause::None: break;
        case Cause::Refused:
        case Cause::RefusedWhileRunning:
            d.refusal = row.refusal;
            d.refusal_call = row.refusal_call;
            d.refused_from = from_start ? 0.0 : 0.1;
            d.refused_until = 0.3; // the other application gone, the service back
            break;
        case Cause::OtherRate: d.format.rate = 44100; break;
        case Cause::Unplugged: d.gone_at = 0.1; break;
        }
        std::size_t recovers_on = 0;
        if (row.cause == Cause::OtherRate || row.cause == Cause::Unplugged) {
            r.endpoint.default_changes = {{0.3, 1}}; // a usable output appears
            recovers_on = 1;
        }
        // Opened again by 0.45 s at the latest, the retries backing off.
        r.endpoint.devices[recovers_on].send(0.9, 480, 0.5f, 0, false, false);
        r.endpoint.stop_at = 0.915;
        r.go();
        ASSERT_EQ(r.first, 0);
        ASSERT_EQ(r.received.samples.size(), 43680u); // 0 .. 0.91 s
        EXPECT_EQ(r.received.samples[43200], 0.5f);   // recording again
        ASSERT_EQ(r.endpoint.seen.size(), 3u);
        EXPECT_EQ(r.endpoint.seen[0], from_start ? row.want : "") << "at 0.05 s";
        EXPECT_EQ(r.endpoint.seen[1], row.want) << "at 0.2 s, while it lasts";
        EXPECT_EQ(r.endpoint.seen[2], row.want) << "at 0.6 s, recording again";
        EXPECT_STREQ(drel_last_error(handle.get()), row.want) << "stopped";
    }
}

} // namespace
} // namespace drel::wasapi
