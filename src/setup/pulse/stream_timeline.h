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
//    Blocks that come at the stream's own pace and stay as late were never
//    kept for us: from the second such block on, a new run. A pause nobody
//    announced costs its first block that way, never time;
//  * while this thread itself was held up (a late tick: the process was
//    stopped, the machine swapped), no silence is filled until the backlog
//    has come, or nothing came for the margin: the backlog is real audio.
//
// Runs on the connection's thread only. Free of libpulse so that tests can
// drive it with a clock of their own; plain arithmetic, no allocation.
#pragma once

#include "samples/time_keeper.h"

#include <algorithm>
#include <cstdint>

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
    static constexpr double kLateMargin = 0.5;
    // How often the fill is looked at, and a tick later than kHeldUp means
    // this thread was held up.
    static constexpr double kTick = 0.02;
    static constexpr double kHeldUp = 0.1;
    // How much later a run's anchor may move per second of stream: well
    // beyond any sound card's clock error (±100 ppm), well short of a stall.
    static constexpr double kCreep = 0.0005;

    explicit StreamTimeline(double rate) noexcept : rate_(rate), keeper_(rate, kLateMargin) {}

    // The capture starts at `now`.
    void start(double now) noexcept {
        keeper_ = TimeKeeper(rate_, kLateMargin);
        keeper_.start(now);
        in_run_ = false;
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
        if (continuous) {
            const double lateness =
                now - run_start_ - static_cast<double>(run_frames_) / rate_ - length;
            if (lateness <= kLateMargin) {
                late_blocks_ = 0;
            } else if (late_blocks_++ > 0 && now - last_block_ >= length / 2) {
                // As late as the block before, yet at the stream's own pace:
                // not a backlog coming in, but a pause the server did not
                // record. What comes now was captured now.
                continuous = false;
            }
        }
        if (!continuous) {
            in_run_ = true;
            late_blocks_ = 0;
            run_start_ = now - length;
            run_frames_ = 0;
        } else {
            const double arrival_bound = now - static_cast<double>(run_frames_) / rate_ - length;
            run_start_ = std::min(run_start_ + kCreep * (now - last_block_), arrival_bound);
        }
        const double time = run_start_ + static_cast<double>(run_frames_) / rate_;
        run_frames_ += frames;
        last_block_ = now;
        return keeper_.on_packet(time, static_cast<std::uint32_t>(frames), continuous);
    }

    // The fill's tick at `now`: the zeros now due. `quiet`: the server says
    // nothing is coming for now.
    std::uint64_t on_tick(double now, bool quiet) noexcept {
        keeper_.set_margin(quiet ? kQuietMargin : kLateMargin);
        const double since = now - last_tick_;
        last_tick_ = now;
        if (since > kHeldUp) {
            held_up_ = true;
            held_up_at_ = now;
            return 0;
        }
        if (held_up_) {
            // Waiting for the backlog; a server that was held up too (the
            // whole machine slept) sends none, and time goes on without it.
            if (now - std::max(held_up_at_, last_block_) <= kLateMargin) {
                return 0;
            }
            held_up_ = false;
        }
        return keeper_.on_idle(now);
    }

    std::uint64_t delivered() const noexcept { return keeper_.delivered(); }

  private:
    double rate_;
    TimeKeeper keeper_;
    bool in_run_ = false;
    double run_start_ = 0; // capture time of the run's first frame
    std::uint64_t run_frames_ = 0;
    bool held_up_ = false;
    double held_up_at_ = 0;
    unsigned late_blocks_ = 0; // in a row, more than the margin behind the run
    double last_tick_ = 0;
    double last_block_ = 0;
};

} // namespace drel::pulse
