// Where a loopback packet sits in time: whether it follows the previous
// packet of its stream without a gap, and when its first frame was captured.
//
// The endpoint's evidence is weak in different ways on different systems:
//  * Windows may resume loopback after an idle stretch without flagging a
//    discontinuity, and nothing promises the device position jumps; only
//    the timestamp (or, failing it, the moment of reading) shows the pause.
//  * Wine stamps packets when they are read, not when they were captured,
//    so a burst read after a stall carries one stamp, "now".
// Hence two bounds on a packet's capture time. The latest: the frames
// waiting to be read, this packet's included, were all captured before now
// (Windows counts only this packet's frames, Wine all of them). The
// earliest: when a look last found nothing to read, this packet was not
// complete yet, so it began at most a packet plus the margin before then.
// A timestamp later than the latest bound, or none, becomes that bound; one
// earlier than the earliest bound is stale and becomes the latest bound too.
// A capture thread that itself fell behind keeps its packets' timestamps: it
// did not look meanwhile. A packet is continuous only when no flag, its
// position and its time all agree with the previous one (time within the
// packet's length plus the fill margin: stamps jitter).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace drel::wasapi {

// A packet as the endpoint describes it.
struct PacketFacts {
    std::uint32_t frames = 0;
    bool discontinuity = false;   // flagged as following a gap
    bool timestamp_error = false; // the stamp is flagged as unusable
    std::uint64_t position = 0;   // device position of its first frame
    double stamp = 0;             // capture time of its first frame, seconds; 0: none
    double now = 0;               // when it was read, on the stamp's clock
    std::uint32_t queued = 0;     // frames waiting, this packet's included; 0: unknown
    double last_empty = 0;        // when a look last found nothing to read; 0: never
};

// What the previous packet of the same stream left behind.
struct PacketTrail {
    bool any = false; // false for a stream's first packet
    std::uint64_t next_position = 0;
    double next_time = 0;
};

struct PacketTiming {
    bool continuous = false;
    double time = 0;   // capture time of its first frame
    PacketTrail trail; // for the next packet
};

inline PacketTiming time_packet(const PacketFacts &p, const PacketTrail &before, double rate,
                                double margin) {
    const double length = p.frames / rate;
    const double latest = p.now - std::max(p.queued, p.frames) / rate;
    const bool usable = !p.timestamp_error && p.stamp > 0 &&
                        (p.last_empty <= 0 || p.stamp >= p.last_empty - length - margin);
    PacketTiming t;
    t.time = usable ? std::min(p.stamp, latest) : latest;
    t.continuous = !p.discontinuity && before.any && p.position == before.next_position &&
                   std::fabs(t.time - before.next_time) <= length + margin;
    t.trail = {true, p.position + p.frames, t.time + length};
    return t;
}

} // namespace drel::wasapi
