// Where a record stream's blocks land on the capture's time line, played out
// on a clock of the test's own: what a real server shows only now and then
// (a process stopped mid-stream, a machine that slept, a server running late).
#include "setup/pulse/stream_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    double pause_at;            // s; the scene's event starts here
    double pause;               // s
    bool thread_held;           // the process is held for the pause (no ticks, no reads)
    bool server_silent;         // the server captures nothing during the pause
    bool backlog;               // what was captured during the pause arrives after it, at once
    bool break_run;             // the server says the stream broke (suspended, a new stream)
    double may_move_ms;         // how far the time line may end up from the wall clock
    double may_lose_ms;         // audio the fill stood in for, dropped when it comes
    double burst_pause = 0;     // s: the backlog's second half comes this much later
    double first_late = 0;      // s: after a said break, the first block comes this late
    std::uint64_t surplus = 0;  // frames the server hands over beyond the time, after the pause
    double backlog_kept = -1;   // s: of a backlog, only the pause's last this much is kept
    double may_misplace_ms = 0; // audio that may sit further than may_move_ms from its time
};

struct Played {
    // 0 for silence, -1 for a frame beyond the time, else 1 + the frame's
    // capture index (frame n was captured at n / kRate s).
    std::vector<double> out;
    std::uint64_t captured = 0; // frames the server handed over within the time
    double end = 0;             // s: the capture time at the end of the last block
};

Played play(const Scene &s) {
    StreamTimeline timeline(kRate);
    timeline.start(0.0);
    Played p;
    const auto zeros = [&](std::uint64_t n) { p.out.insert(p.out.end(), n, 0.0); };
    const double resumes = s.pause_at + s.pause;
    double last_tick = 0;
    bool broke = false;
    int after = 0; // blocks handed over since the pause
    for (int k = 1; k * 0.02 < resumes + 3.0; ++k) {
        // The block captured over [t - 20 ms, t).
        const double t = k * 0.02;
        const bool in_pause = t > s.pause_at && t <= resumes + 1e-9;
        const bool kept = !in_pause || s.backlog_kept < 0 || t > resumes - s.backlog_kept;
        const bool captured = !(s.server_silent && in_pause) && kept;
        double arrives = t + 0.002;
        if (in_pause && (s.thread_held || s.backlog)) {
            arrives = resumes + 0.002; // all at once, after the pause
            if (t >= s.pause_at + s.pause / 2) {
                arrives += s.burst_pause;
            }
        }
        const bool first_after = s.break_run && !broke && t > resumes;
        if (first_after) {
            arrives += s.first_late;
        }
        // Ticks due before this block arrives.
        while (last_tick + 0.02 <= arrives + 1e-9) {
            const double tick = last_tick + 0.02;
            const bool held = s.thread_held && tick > s.pause_at && tick < resumes;
            if (!held) {
                // The server says nothing is coming while a said pause lasts.
                const bool quiet = s.break_run && tick > s.pause_at && tick < resumes;
                zeros(timeline.on_tick(tick, quiet));
            }
            last_tick = tick;
        }
        if (!captured) {
            continue;
        }
        if (first_after) {
            timeline.break_run();
            broke = true;
        }
        // The surplus rides on the second block after the pause: the first
        // one's placement cannot show it.
        const std::uint64_t extra = t > resumes && ++after == 2 ? s.surplus : 0;
        const TimeKeeper::Plan plan = timeline.on_block(arrives, kBlock + extra);
        zeros(plan.zeros);
        const double first = std::round((t - 0.02) * kRate);
        for (std::uint64_t i = 0; i < kBlock + extra; ++i) {
            if (i >= plan.skip) {
                p.out.push_back(i < extra ? -1.0 : first + static_cast<double>(i - extra) + 1);
            }
        }
        p.captured += kBlock;
        p.end = t;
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
        // A suspension this process slept through: the silence owed when it
        // wakes is longer than the ring and is kept in full, paced.
        {"suspended 3 s, said, the process held meanwhile", 1.0, 3.0, true, true, false, true, 2.5,
         0},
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
         2.5, 17, 0, 0.015, 0, -1, 20},
        // More than the time that passed (PipeWire after a suspension).
        {"suspended 1 s, said, then 12 ms too many", 1.0, 1.0, false, true, false, true, 2.5, 0, 0,
         0, 576},
        // The same when the capture began in silence: its first run is
        // placed against it too.
        {"silence first, then 12 ms too many", 0.0, 1.0, false, true, false, true, 2.5, 0, 0, 0,
         576},
        // A server that stalled 1 s kept only its last 100 ms for us: the run
        // catches up that much, then stays as late, and is placed anew.
        {"server stalled 1 s, kept 100 ms", 1.0, 1.0, false, false, true, false, 2.5, 100 + 80, 0,
         0, 0, 0.1},
        // The server was held up too (a frozen session): nothing is kept
        // for the capture, and what comes after the pause is new. After a
        // hold-up a backlog may trickle in at the stream's pace at first (a
        // loaded machine), so the run is given kBacklogWait to catch up:
        // until then its blocks sit a second early.
        {"process and server held 1 s", 1.0, 1.0, true, true, false, false, 2.5, 0, 0, 0, 0, -1,
         StreamTimeline::kBacklogWait * 1000 + 20},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.what);
        const Played p = play(s);
        // Every real frame at most once, in order, where it was captured;
        // all of them unless the scene allows otherwise.
        std::uint64_t real = 0;
        double last = 0;
        double misplaced_ms = 0;
        for (std::size_t at = 0; at < p.out.size(); ++at) {
            const double v = p.out[at];
            if (v > 0) {
                ASSERT_GT(v, last);
                last = v;
                ++real;
                const double off_ms = (static_cast<double>(at) - (v - 1)) * 1000.0 / kRate;
                if (std::abs(off_ms) > s.may_move_ms) {
                    misplaced_ms += 1000.0 / kRate;
                }
            }
        }
        EXPECT_LE(misplaced_ms, s.may_misplace_ms + 1e-6) << "audio away from its capture time";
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
