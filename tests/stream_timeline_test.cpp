// Where a record stream's blocks land on the capture's time line, played out
// on a clock of the test's own: what a real server shows only now and then
// (a process stopped mid-stream, a machine that slept, a server running late).
#include "setup/pulse/stream_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace drel::pulse {
namespace {

constexpr double kRate = 48000;
constexpr std::uint64_t kBlock = 960; // 20 ms

// A server that captures a numbered frame every 1/kRate s from t = 0 and
// hands over 20 ms blocks; the scene says when each block arrives, and when
// the connection's thread runs its ticks.
struct Scene {
    const char *what;
    double pause_at;           // s; the scene's event starts here
    double pause;              // s
    bool thread_held;          // the process is held for the pause (no ticks, no reads)
    bool server_silent;        // the server captures nothing during the pause
    bool backlog;              // what was captured during the pause arrives after it, at once
    bool break_run;            // the server says the stream broke (suspended, a new stream)
    double may_move_ms;        // how far the time line may end up from the wall clock
    double may_lose_ms;        // audio the fill stood in for, dropped when it comes
    double burst_pause = 0;    // s: the backlog's second half comes this much later
    double first_late = 0;     // s: after a said break, the first block comes this late
    std::uint64_t surplus = 0; // frames the server hands over beyond the time, after the pause
};

struct Played {
    std::vector<double> out; // 0 for silence, else the frame's number
    std::uint64_t captured = 0;
    double end = 0; // s: when the last block arrived
};

Played play(const Scene &s) {
    StreamTimeline timeline(kRate);
    timeline.start(0.0);
    Played p;
    const auto zeros = [&](std::uint64_t n) { p.out.insert(p.out.end(), n, 0.0); };
    double frame = 0; // the next frame's number - 1
    const double end = s.pause_at + s.pause + 2.0;
    double last_tick = 0;
    bool broke = false;
    bool surplus_sent = false;
    for (double t = 0.02; t < end; t += 0.02) {
        const bool in_pause = t >= s.pause_at && t < s.pause_at + s.pause;
        // The block captured over [t - 20 ms, t).
        const double captured_at = t;
        const bool captured = !(s.server_silent && in_pause);
        double arrives = captured_at + 0.002;
        if (in_pause && (s.thread_held || s.backlog)) {
            arrives = s.pause_at + s.pause + 0.002; // all at once, after the pause
            if (t >= s.pause_at + s.pause / 2) {
                arrives += s.burst_pause;
            }
        }
        const bool first_after = s.break_run && !broke && t >= s.pause_at + s.pause;
        if (first_after) {
            arrives += s.first_late;
        }
        // Ticks due before this block arrives.
        while (last_tick + 0.02 <= arrives) {
            const double tick = last_tick + 0.02;
            const bool held = s.thread_held && tick > s.pause_at && tick < s.pause_at + s.pause;
            if (!held) {
                // The server says nothing is coming while a said pause lasts.
                const bool quiet = s.break_run && tick >= s.pause_at && tick < s.pause_at + s.pause;
                zeros(timeline.on_tick(tick, quiet));
            }
            last_tick = tick;
        }
        if (!captured) {
            continue;
        }
        if (s.break_run && !broke && t >= s.pause_at + s.pause) {
            timeline.break_run();
            broke = true;
        }
        const std::uint64_t frames =
            kBlock + (t >= s.pause_at + s.pause && !surplus_sent ? s.surplus : 0);
        surplus_sent = surplus_sent || t >= s.pause_at + s.pause;
        const TimeKeeper::Plan plan = timeline.on_block(arrives, frames);
        zeros(plan.zeros);
        for (std::uint64_t i = 0; i < frames; ++i) {
            frame += 1;
            if (i >= plan.skip) {
                p.out.push_back(frame);
            }
        }
        p.captured += frames;
        p.end = captured_at;
    }
    return p;
}

TEST(StreamTimeline, EveryBlockLandsWhereTheWallClockPutsIt) {
    const Scene scenes[] = {
        {"steady", 1.0, 0.0, false, false, false, false, 0.5, 0},
        // A suspended sink: the source sends nothing, the thread runs on.
        {"suspended 1 s, said", 1.0, 1.0, false, true, false, true, 2.5, 0},
        // Unsaid, it costs the blocks after it until they prove to come at
        // the stream's pace (three), never time.
        {"suspended 1 s, unsaid", 1.0, 1.0, false, true, false, false, 2.5, 60},
        // Shorter than the fill margin: only the server's word shows it.
        {"suspended 100 ms, said", 1.0, 0.1, false, true, false, true, 2.5, 0},
        {"new stream after 35 ms", 1.0, 0.035, false, true, false, true, 2.5, 0},
        // SIGSTOP: the server records on, and hands the backlog over after.
        {"process held 2 s", 1.0, 2.0, true, false, true, false, 0.5, 0},
        // The server itself ran late while the thread ran: its backlog comes
        // whole within the late margin, and beyond it the fill stood in for
        // it, which costs the backlog's frames (the margin and a tick less).
        {"server late 400 ms", 1.0, 0.4, false, false, true, false, 0.5, 0},
        {"server late 900 ms", 1.0, 0.9, false, false, true, false, 2.5, 900 - 500 + 20},
        // A backlog has pauses of its own: it still catches up.
        {"process held 0.6 s, the burst pausing 21 ms", 1.0, 0.6, true, false, true, false, 0.5, 0,
         0.021},
        {"process held 2 s, the burst pausing 21 ms", 1.0, 2.0, true, false, true, false, 0.5, 0,
         0.021},
        // A new run placed late by its first block: the blocks after it show
        // how late, and as much of them is dropped.
        {"new stream after 35 ms, its first block 15 ms late", 1.0, 0.035, false, true, false, true,
         2.5, 17, 0, 0.015},
        // More than the time that passed (PipeWire after a suspension).
        {"suspended 1 s, said, then 12 ms too many", 1.0, 1.0, false, true, false, true, 2.5, 12.5,
         0, 0, 576},
        // The server was held up too (a frozen session): nothing is kept
        // for the capture, and what comes after the pause is new.
        {"process and server held 1 s", 1.0, 1.0, true, true, false, false, 22.5, 0},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.what);
        const Played p = play(s);
        // Every real frame at most once, in order; all of them unless the
        // scene allows otherwise.
        std::uint64_t real = 0;
        double last = 0;
        for (const double v : p.out) {
            if (v != 0) {
                ASSERT_GT(v, last);
                last = v;
                ++real;
            }
        }
        const double lost_ms = static_cast<double>(p.captured - real) * 1000.0 / kRate;
        EXPECT_LE(lost_ms, s.may_lose_ms);
        // The time line's end against the last block's capture time.
        const double moved_ms = (static_cast<double>(p.out.size()) / kRate - p.end) * 1000.0;
        EXPECT_LE(std::abs(moved_ms), s.may_move_ms) << moved_ms << " ms";
    }
}

// A sound card whose clock runs 100 ppm slow or fast against the monotonic
// one, on a stream made again after a minute: its blocks come ever later or
// earlier, and no silence is added between them and none of them dropped.
TEST(StreamTimeline, ACardsClockOffBy100PpmKeepsEveryFrame) {
    for (const double ppm : {-100.0, 100.0}) {
        SCOPED_TRACE(ppm);
        StreamTimeline timeline(kRate);
        timeline.start(0.0);
        std::uint64_t zeros = 0;
        std::uint64_t skipped = 0;
        double last_tick = 0;
        for (int i = 1; i <= 30000; ++i) { // 10 minutes
            const double arrives = i * 0.02 / (1 + ppm * 1e-6) + 0.002;
            while (last_tick + 0.02 <= arrives) {
                last_tick += 0.02;
                zeros += timeline.on_tick(last_tick, false);
            }
            if (i == 3000) {
                timeline.break_run(); // the next run is placed against this one
            }
            const TimeKeeper::Plan plan = timeline.on_block(arrives, kBlock);
            if (i != 3000) {
                zeros += plan.zeros;
            }
            skipped += plan.skip;
        }
        EXPECT_EQ(zeros, 0u);
        EXPECT_EQ(skipped, 0u);
    }
}

} // namespace
} // namespace drel::pulse
