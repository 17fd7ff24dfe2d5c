// Puts the blocks a record stream hands over on the capture's time line.
//
// A server sends a monitor's audio without a gap while the stream runs, and
// nothing at all while there is none to send: the sink is suspended (idle,
// a session switch, `pactl suspend-sink`), the stream is being made again
// (another default sink, a watchdog retry), or the server is gone. The time
// keeper fills those stretches with silence; this class tells it where each
// block belongs:
//  * blocks of one run (one stream, its source not suspended in between)
//    follow on from each other: their capture times come from their count
//    since the run began, anchored where the earliest-arriving block puts it
//    (a block cannot arrive before it was captured, so the least lateness is
//    the truest), and allowed to creep later by kCreep to follow a sound
//    card's clock that runs slow against the monotonic one;
//  * a new stream, or a source the server says was suspended, starts a new
//    run, placed by its first block's arrival: the silence before it is
//    what the server did not send;
//  * blocks that come late after a pause are taken for the backlog of a
//    server (or a process) that was held up: they belong where their count
//    puts them, and where the fill already stood in for them, they are
//    dropped (the keeper's rule: a late block costs audio, never time).
//    Blocks that stay as late for kPaceBlocks blocks' time were never kept
//    for us (a backlog catches up): then a new run. A pause nobody announced
//    costs those first blocks that way, never time;
//  * blocks that come earlier than their run's count allows (the server
//    handed over more than the time that passed, as PipeWire does after a
//    suspension, or the run's first block came late and was placed late)
//    are dropped as far as they are early, so that they cannot move every
//    block after them. The capture's first run sets the time base, and is
//    only anchored better as its blocks come for its first kSettle;
//  * while this thread itself was held up (a late tick: the process was
//    stopped, the machine swapped), no silence is filled until the backlog
//    has come, or nothing came for the margin: the backlog is real audio.
//
// Runs on the connection's thread only. Free of libpulse so that tests can
// drive it with a clock of their own; plain arithmetic, no allocation.
#pragma once

#include "drel.h"
#include "samples/time_keeper.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace drel::pulse {

class StreamTimeline {
  public:
    // How far behind real time the silence fill stays. While the server says
    // nothing is coming (no stream, or its source suspended, or no server),
    // kQuietMargin: silence flows almost at once. While a stream runs, a
    // monitor sends even when nothing plays, so a pause in its blocks is
    // nearly always a server running late (PipeWire on a loaded machine was
    // seen to pause a quarter of a second and then hand everything over), and
    // kLateMargin keeps the fill from standing in for audio that is on its
    // way: a pause shorter than that costs no audio.
    static constexpr double kQuietMargin = 0.05;
    static constexpr double kLateMargin = 0.5; // at most; see late_margin_
    // How often the fill is looked at, and a tick later than kHeldUp means
    // this thread was held up.
    static constexpr double kTick = 0.02;
    static constexpr double kHeldUp = 0.1;
    // How long a backlog may take to start, or to pick up speed, after a
    // hold-up (shorter than the keeper's kMaxGap, which would give up time).
    static constexpr double kBacklogWait = 1.0;
    // How much later a run's anchor may move per second of stream: well
    // beyond any sound card's clock error (±100 ppm), well short of a stall.
    static constexpr double kCreep = 0.0005;
    // Early arrival within this is jitter, not surplus (PipeWire's blocks
    // were seen 2.6 ms earlier than any in the run's first 0.6 s).
    static constexpr double kTolerance = 0.005;
    // The time base's own run is anchored better as its blocks come for this
    // long (PipeWire's blocks line up with its quanta every 320 ms); after
    // that, it too drops what comes early.
    static constexpr double kSettle = 0.5;
    // A run that stays as late for this many blocks' time is not catching up.
    static constexpr double kPaceBlocks = 3;

    explicit StreamTimeline(double rate) noexcept
        : rate_(rate), late_margin_(std::min(kLateMargin, DREL_RING_SAMPLES * 0.75 / rate)),
          keeper_(rate, late_margin_) {}

    // The capture starts at `now`.
    void start(double now) noexcept {
        keeper_ = TimeKeeper(rate_, late_margin_);
        keeper_.start(now);
        in_run_ = false;
        had_run_ = false;
        surplus_counts_ = false;
        held_up_ = false;
        last_tick_ = now;
        last_block_ = now;
    }

    // The next block does not follow the previous one: a new stream, or its
    // source was suspended or resumed in between.
    void break_run() noexcept { in_run_ = false; }

    // A block of `frames` read at `now`: zeros to deliver before it, then its
    // frames from `skip` on.
    TimeKeeper::Plan on_block(double now, std::uint64_t frames) noexcept {
        bool continuous = in_run_;
        const double length = static_cast<double>(frames) / rate_;
        // The latest the run can have begun, given when this block came.
        const double bound = now - static_cast<double>(run_frames_) / rate_ - length;
        const double since = now - last_block_;
        std::uint64_t surplus = 0;
        if (continuous) {
            const double lateness = bound - run_start_;
            if (lateness <= late_margin_) {
                late_since_ = -1;
                held_up_ = false; // a backlog comes oldest first: it is all in
            } else if (late_since_ < 0 || lateness < first_lateness_ - length / 2) {
                // Late, or catching up: watched afresh from here.
                late_since_ = now;
                first_lateness_ = lateness;
            } else if (now - late_since_ >= (held_up_ ? kBacklogWait : kPaceBlocks * length)) {
                // (After this process was held up, its backlog may trickle
                // in at first: it is given as long as it may take to start.)
                // As late as ever for a while, at the stream's own pace: not
                // a backlog coming in (that catches up), but a pause the
                // server did not record. What comes now was captured now.
                continuous = false;
            }
        }
        if (!continuous) {
            in_run_ = true;
            // Placed against time already given out: an earlier run, or
            // silence before the first.
            surplus_counts_ = std::exchange(had_run_, true) || keeper_.delivered() > 0;
            late_since_ = -1;
            run_start_ = now - length;
            run_frames_ = 0;
        } else {
            // Earlier than the run's count allows, beyond what a fast card's
            // clock explains: the server handed over more than the time that
            // passed (PipeWire after a suspension), or the run's first block
            // came late and was placed late. Those frames would move every
            // later one; they are dropped and the time holds.
            const double allowed = run_start_ - kCreep * since;
            const bool counts =
                surplus_counts_ || static_cast<double>(run_frames_) >= kSettle * rate_;
            if (counts && bound < allowed - kTolerance) {
                surplus = std::min<std::uint64_t>(
                    frames, static_cast<std::uint64_t>(std::llround((allowed - bound) * rate_)));
                run_start_ = allowed;
            } else {
                run_start_ = std::min(run_start_ + kCreep * since, bound);
            }
        }
        const double time = run_start_ + static_cast<double>(run_frames_) / rate_;
        run_frames_ += frames - surplus;
        last_block_ = now;
        TimeKeeper::Plan plan =
            keeper_.on_packet(time, static_cast<std::uint32_t>(frames - surplus), continuous);
        plan.skip += static_cast<std::uint32_t>(surplus);
        return plan;
    }

    // The fill's tick at `now`: the zeros now due. `quiet`: the server says
    // nothing is coming for now.
    std::uint64_t on_tick(double now, bool quiet) noexcept {
        keeper_.set_margin(quiet ? kQuietMargin : late_margin_);
        const double since = now - last_tick_;
        last_tick_ = now;
        if (since > kHeldUp) {
            held_up_ = true;
            held_up_at_ = now;
            return 0;
        }
        if (quiet) {
            held_up_ = false; // no stream, or a suspended one: no backlog comes
        }
        if (held_up_) {
            // Waiting for the backlog: its first block may take a while (a
            // loaded or instrumented process reads two seconds of it slowly),
            // and once it flows, a pause of the margin ends it. A server
            // that was held up too (a frozen session) sends none, and time
            // goes on without it.
            const bool flows = last_block_ > held_up_at_;
            const double waited = now - (flows ? last_block_ : held_up_at_);
            if (waited <= (flows ? late_margin_ : kBacklogWait)) {
                return 0;
            }
            held_up_ = false;
        }
        return keeper_.on_idle(now);
    }

    std::uint64_t delivered() const noexcept { return keeper_.delivered(); }

  private:
    double rate_;
    // kLateMargin, or less where that much silence owed at once would not
    // fit three quarters of the ring (above 49.2 kHz).
    double late_margin_;
    TimeKeeper keeper_;
    bool in_run_ = false;
    double run_start_ = 0; // capture time of the run's first frame
    std::uint64_t run_frames_ = 0;
    bool held_up_ = false;
    double held_up_at_ = 0;
    double late_since_ = -1;      // when the run fell more than the margin behind; < 0: it has not
    double first_lateness_ = 0;   // how far behind it was then
    bool had_run_ = false;        // since the start
    bool surplus_counts_ = false; // the run is placed against an earlier one
    double last_tick_ = 0;
    double last_block_ = 0;
};

} // namespace drel::pulse
