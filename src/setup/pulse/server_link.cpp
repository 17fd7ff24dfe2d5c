#include "setup/pulse/server_link.h"

#include "interface/running_fault.h"
#include "setup/pulse/catch_up.h"
#include "setup/pulse/peek_blocks.h"
#include "setup/pulse/stream_timeline.h"

#include <drel.h>

#include <pulse/pulseaudio.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace drel::pulse {

namespace {

constexpr OSStatus kPaStatusBase = 0x70610000; // 'pa' << 16
// The record fragment. It sets the monitored sink's latency on PulseAudio
// (for everything that plays there) and the graph's quantum on PipeWire
// (10 ms: 256 frames, 20 ms: 512); measured on both, 20 ms halves PipeWire's
// cost against 10 ms and keeps a graph on a machine that wakes real-time
// threads late from dropping what plays, for a few milliseconds more delay,
// which aligning with the microphone absorbs (the README has the figures).
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
// Reconnecting to a server that went away: the first try soon, then less
// and less often, at least twice a second.
constexpr pa_usec_t kFirstRetry = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLastRetry = 500 * PA_USEC_PER_MSEC;
// A record stream that failed, or that the watchdog gave up on, is made
// again after this, twice as long each time it happens again before a stream
// delivers, so a stream that keeps failing cannot spin the thread or the
// server.
constexpr pa_usec_t kFirstStreamRetry = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLastStreamRetry = 3200 * PA_USEC_PER_MSEC;
// A start whose stream failed in passing makes it again this soon, at an
// even pace (a caller waits), while this much of its bound is left after the
// pause for the new stream's answer.
constexpr auto kStartRetry = std::chrono::milliseconds(100);
constexpr auto kStartSlack = std::chrono::milliseconds(200);
// The watchdog's tick while a capture records. A monitor that is linked
// always delivers (zeros when nothing plays), so a stream that has been ready
// for kSilentStream without delivering is not fed, and one that has waited
// kCreatingStream for the server's answer is not coming.
constexpr auto kWatchdogTick = std::chrono::milliseconds(250);
constexpr pa_usec_t kFillTick = static_cast<pa_usec_t>(StreamTimeline::kTick * 1e6);
constexpr auto kSilentStream = std::chrono::milliseconds(1000);
constexpr auto kCreatingStream = std::chrono::milliseconds(2000);
// Server events say when the default sink changes; a look once a second
// while recording also catches a change announced before the server resolves
// it (seen on pipewire-pulse), or never announced.
constexpr int kTicksPerDefaultSinkLook = 4;
// How many times a stream the server put on another source than the one
// asked for is made again.
constexpr unsigned kMisplacedTries = 3;
// After the first stall, a caller spins this many times for a delivery to
// end before it sleeps between looks.
constexpr int kGateSpins = 64;
constexpr auto kGateNap = std::chrono::microseconds(100);

// The delivery gate between the connection's thread and stop(): open while
// started, busy during one delivery, closed otherwise.
constexpr int kGateOpen = 0;
constexpr int kGateBusy = 1;
constexpr int kGateClosed = 2;

// A sink with what recording its monitor needs.
struct SinkDetail {
    SinkInfo info;
    std::string monitor;
    std::uint32_t monitor_index = PA_INVALID_INDEX;
    pa_channel_map map{};
};

// What a caller waits for; guarded by the worker's mutex.
struct Waiter {
    bool done = false;
    bool abandoned = false; // the caller gave up waiting: the command does nothing
    OSStatus status = 0;
    SinkInfo sink;
};

// DREL_PULSE_TRACE set (to anything but "0") prints, on stderr, where each
// record stream was asked for, where the server put it, when it first
// delivered and why it was made again: what it takes to tell a capture that
// hears silence on a desktop from one that hears nothing at all.
bool tracing() {
    static const bool on = [] {
        const char *v = std::getenv("DREL_PULSE_TRACE");
        return v != nullptr && *v != '\0' && std::string(v) != "0";
    }();
    return on;
}

} // namespace

OSStatus status_of(int pa_error) {
    if (pa_error == PA_ERR_ACCESS) {
        return kAudioHardwareIllegalOperationError;
    }
    return kPaStatusBase | (pa_error & 0xFFFF);
}

OSStatus timeout_status() {
    return status_of(PA_ERR_TIMEOUT);
}

const char *status_text(OSStatus status) {
    if (status == kAudioHardwareIllegalOperationError) {
        return pa_strerror(PA_ERR_ACCESS);
    }
    if ((static_cast<std::uint32_t>(status) >> 16) != (kPaStatusBase >> 16)) {
        return nullptr;
    }
    return pa_strerror(status & 0xFFFF); // a static text, "Client forked" for PA_ERR_FORKED
}

class ServerLink::Worker {
  public:
    explicit Worker(std::string name) : name_(std::move(name)), born_(Clock::now()) {}

    ~Worker() {
        if (loop_ != nullptr) {
            pa_mainloop_free(loop_);
        }
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
        }
    }

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // On the caller's thread, before the thread starts.
    bool prepare() {
        silence_ = std::make_unique<float[]>(kSilenceFloats); // zeros
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        loop_ = pa_mainloop_new();
        if (wake_fd_ < 0 || loop_ == nullptr) {
            return false;
        }
        api_ = pa_mainloop_get_api(loop_);
        wake_event_ = api_->io_new(api_, wake_fd_, PA_IO_EVENT_INPUT, &Worker::on_wake, this);
        open_waiter_ = std::make_shared<Waiter>();
        return wake_event_ != nullptr;
    }

    std::shared_ptr<Waiter> open_waiter() const { return open_waiter_; }

    // The connection's thread.
    static void run(std::shared_ptr<Worker> self) {
        self->connect();
        while (!self->quit_) {
            if (pa_mainloop_iterate(self->loop_, 1, nullptr) < 0) {
                break;
            }
        }
        self->teardown();
        {
            std::lock_guard lock(self->mutex_);
            self->exited_ = true;
        }
        self->changed_.notify_all();
    }

    // --- caller side ---------------------------------------------------------

    // Runs `command` on the thread and waits for it to finish its waiter.
    OSStatus call(Clock::time_point deadline, std::function<void(std::shared_ptr<Waiter>)> command,
                  SinkInfo *sink = nullptr) {
        auto w = std::make_shared<Waiter>();
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            if (exited_ || stuck_) {
                return exited_ ? status_of(PA_ERR_CONNECTIONTERMINATED) : timeout_status();
            }
            // A command that fails (out of memory) answers at once rather
            // than leave its caller waiting for the deadline.
            commands_.emplace_back([this, command = std::move(command), w] {
                try {
                    command(w);
                } catch (...) {
                    finish(w, status_of(PA_ERR_INTERNAL));
                }
            });
            ticket = ++posted_;
        }
        wake();
        return wait(deadline, w, ticket, sink);
    }

    OSStatus wait(Clock::time_point deadline, const std::shared_ptr<Waiter> &w,
                  std::uint64_t ticket, SinkInfo *sink) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return w->done || exited_; })) {
            // A thread that has not even taken the command is stuck inside
            // libpulse: later calls do not wait for it again until it takes
            // what was posted.
            if (taken_ < ticket) {
                stuck_ = true;
            }
            w->abandoned = true;
            return timeout_status();
        }
        if (!w->done) {
            return status_of(PA_ERR_CONNECTIONTERMINATED);
        }
        if (sink != nullptr) {
            *sink = w->sink;
        }
        return w->status;
    }

    // Queues a command without waiting for it.
    void post(std::function<void()> command) {
        {
            std::lock_guard lock(mutex_);
            if (exited_) {
                return;
            }
            commands_.push_back(std::move(command));
            ++posted_;
        }
        wake();
    }

    // Waits until the thread has ended, by the deadline.
    bool wait_exit(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return exited_; });
    }

    bool stuck() {
        std::lock_guard lock(mutex_);
        return stuck_;
    }

    // Returns once no delivery runs and none can start. A delivery is one
    // call of the IO callback, so the wait is usually a few spins; a callback
    // that takes long is waited for asleep rather than by spinning a core.
    void close_gate() {
        for (int tries = 0;; ++tries) {
            int expected = kGateOpen;
            // acq_rel: what the last delivery wrote is visible to the caller.
            if (gate_.compare_exchange_weak(expected, kGateClosed, std::memory_order_acq_rel) ||
                expected == kGateClosed) {
                return;
            }
            if (tries < kGateSpins) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(kGateNap);
            }
        }
    }

    // --- commands, on the thread -------------------------------------------------

    void describe(const std::string &sink, std::shared_ptr<Waiter> w) {
        if (!ready_) {
            finish(w, status_of(last_error_));
            return;
        }
        query_sink(sink.c_str(), [this, w](int error, const SinkDetail *d) {
            finish(w, d != nullptr ? 0 : status_of(error), d != nullptr ? &d->info : nullptr);
        });
    }

    // Answers `w` once the stream runs or fails. Without a connection it
    // reconnects at once rather than at the next back-off, and the stream
    // follows as soon as the server answers, within the caller's deadline.
    void start(const Delivery &delivery, Clock::time_point deadline, std::shared_ptr<Waiter> w) {
        {
            // Under the mutex, so that a caller that gives up either finds
            // the gate open (and closes it) or keeps this start from opening.
            std::lock_guard lock(mutex_);
            if (w->abandoned) {
                return;
            }
            delivery_ = delivery;
            frames_ = 0;
            // release: pairs with the acquire in deliver().
            gate_.store(kGateOpen, std::memory_order_release);
        }
        want_running_ = true;
        timeline_ = StreamTimeline(delivery.rate);
        timeline_.start(seconds(Clock::now()));
        tick_fill();
        stream_backoff_ = kFirstStreamRetry;
        retry_at_ = {};
        start_waiter_ = std::move(w);
        start_deadline_ = deadline;
        if (ready_) {
            follow();
        } else if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            schedule(0, &Worker::on_reconnect_time);
        } // else a connection is being made: connected() follows
    }

    // Stops recording; answers `w` when given.
    void stop(const std::shared_ptr<Waiter> &w) {
        want_running_ = false;
        shut_gate();
        drop_stream();
        if (start_waiter_) {
            finish(std::exchange(start_waiter_, nullptr), status_of(PA_ERR_CONNECTIONTERMINATED));
        }
        if (w) {
            finish(w, 0);
        }
    }

    void quit() {
        quit_ = true;
        pa_mainloop_quit(loop_, 0);
    }

  private:
    void wake() {
        const std::uint64_t one = 1;
        // The eventfd counter cannot overflow in practice; a failed write
        // means a wake is already pending.
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    static void on_wake(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t, void *user) {
        auto *self = static_cast<Worker *>(user);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->commands_);
            self->taken_ += batch.size();
            self->stuck_ = false; // it answers again
        }
        for (auto &command : batch) {
            guarded([&] { command(); });
        }
    }

    // No exception may unwind through libpulse's C frames: a failure inside
    // a callback (out of memory) drops that one piece of work.
    template <typename F> static void guarded(F f) noexcept {
        try {
            f();
        } catch (...) {
        }
    }

    void finish(const std::shared_ptr<Waiter> &w, OSStatus status, const SinkInfo *sink = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (w->done) {
                return;
            }
            w->done = true;
            w->status = status;
            if (sink != nullptr) {
                w->sink = *sink;
            }
        }
        changed_.notify_all();
    }

    // --- the connection ------------------------------------------------------

    void connect() {
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name_.c_str());
        // libpulse's shared-memory channel can wedge its own thread when the
        // server dies during the handshake, and leaks descriptors then; one
        // 10 ms stream of floats gains nothing measurable from it.
        pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "1");
        context_ = pa_context_new_with_proplist(api_, name_.c_str(), props);
        pa_proplist_free(props);
        if (context_ == nullptr) {
            connection_lost(PA_ERR_INTERNAL);
            return;
        }
        pa_context_set_state_callback(context_, &Worker::on_context_state, this);
        pa_context_set_subscribe_callback(context_, &Worker::on_event, this);
        lost_ = false;
        // A connect that fails may already have said so through the state
        // callback: the back-off steps once per failed try.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && !lost_) {
            connection_lost(pa_context_errno(context_));
        }
    }

    void release_context() {
        drop_stream();
        forget_retired();
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        ready_ = false;
    }

    // The server refused us, went away, or never answered: fail whoever
    // waits, and try again later.
    void connection_lost(int error) {
        lost_ = true;
        ready_ = false;
        last_error_ = error != 0 ? error : PA_ERR_CONNECTIONTERMINATED;
        finish(open_waiter_, status_of(last_error_));
        if (start_waiter_) {
            want_running_ = false;
            shut_gate();
            finish(std::exchange(start_waiter_, nullptr), status_of(last_error_));
        }
        report_fault("pa_context_connect", last_error_);
        if (!quit_) {
            trace("connection lost: %s; next try in %.0f ms", pa_strerror(last_error_),
                  static_cast<double>(backoff_) / 1000.0);
            schedule(backoff_, &Worker::on_reconnect_time);
            backoff_ = std::min(backoff_ * 2, kLastRetry);
        }
    }

    static void on_context_state(pa_context *context, void *user) {
        auto *self = static_cast<Worker *>(user);
        guarded([&] {
            switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: self->connected(); break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: self->connection_lost(pa_context_errno(context)); break;
            default: break;
            }
        });
    }

    void connected() {
        ready_ = true;
        backoff_ = kFirstRetry;
        retry_at_ = {}; // a new connection records at once, on whatever monitor
        if (pa_operation *op =
                pa_context_subscribe(context_,
                                     static_cast<pa_subscription_mask_t>(
                                         PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                                     nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        // The first connection describes the default sink for create; a later
        // one picks a started capture up again.
        if (!std::exchange(opened_, true)) {
            query_sink("@DEFAULT_SINK@", [this](int error, const SinkDetail *d) {
                finish(open_waiter_, d != nullptr ? 0 : status_of(error),
                       d != nullptr ? &d->info : nullptr);
            });
        }
        if (want_running_) {
            follow();
        }
    }

    static void on_reconnect_time(Worker *self) {
        self->release_context();
        self->connect();
    }

    // One timer serves reconnecting and re-recording; the later need wins.
    void schedule(pa_usec_t delay, void (*action)(Worker *)) {
        timer_action_ = action;
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), delay);
        if (timer_ != nullptr) {
            api_->time_restart(timer_, &when);
            return;
        }
        timer_ = api_->time_new(
            api_, &when,
            [](pa_mainloop_api *api, pa_time_event *e, const timeval *, void *user) {
                auto *self = static_cast<Worker *>(user);
                api->time_free(e);
                self->timer_ = nullptr;
                guarded([&] { self->timer_action_(self); });
            },
            this);
    }

    // --- sink queries ----------------------------------------------------------

    // Describes a sink ("@DEFAULT_SINK@": the default one, resolved by the
    // server in the same step, so name, index and rate agree). `done` runs
    // exactly once: with the sink, or with a null one and an error.
    using SinkDone = std::function<void(int error, const SinkDetail *)>;

    struct Query {
        Worker *self;
        SinkDone done;
        bool found = false;
        bool finished = false;
        SinkDetail detail;

        void finish(int error) {
            if (!finished) {
                finished = true;
                guarded([&] { done(error, found ? &detail : nullptr); });
            }
        }
    };

    void query_sink(const char *name, SinkDone done) {
        if (context_ == nullptr || !ready_) {
            done(last_error_, nullptr);
            return;
        }
        auto *q = new Query{this, std::move(done), false, false, SinkDetail{}};
        pa_operation *op =
            pa_context_get_sink_info_by_name(context_, name, &Worker::on_sink_info, q);
        if (op == nullptr) {
            const int error = pa_context_errno(context_);
            q->finish(error);
            delete q;
            return;
        }
        // The state callback frees the query once the operation is over,
        // including when a dying connection cancels it.
        pa_operation_set_state_callback(
            op,
            [](pa_operation *o, void *user) {
                auto *query = static_cast<Query *>(user);
                if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) {
                    return;
                }
                query->finish(PA_ERR_CONNECTIONTERMINATED);
                delete query;
            },
            q);
        pa_operation_unref(op);
    }

    static void on_sink_info(pa_context *context, const pa_sink_info *info, int eol, void *user) {
        auto *q = static_cast<Query *>(user);
        if (eol == 0 && info != nullptr) {
            if (info->monitor_source_name == nullptr) {
                return;
            }
            guarded([&] {
                q->detail.info.name = info->name;
                q->detail.info.index = info->index;
                q->detail.info.rate = info->sample_spec.rate;
                q->detail.info.channels = info->sample_spec.channels;
                q->detail.monitor = info->monitor_source_name;
                q->detail.monitor_index = info->monitor_source;
                q->detail.map = info->channel_map;
                q->found = true;
            });
            return;
        }
        q->finish(eol < 0 ? pa_context_errno(context) : PA_ERR_NOENTITY);
    }

    // --- following the default sink -----------------------------------------

    void follow() {
        if (follow_busy_) {
            follow_again_ = true;
            return;
        }
        follow_busy_ = true;
        follow_asked_at_ = Clock::now();
        query_sink("@DEFAULT_SINK@", [this](int error, const SinkDetail *d) {
            follow_busy_ = false;
            if (d != nullptr && d->monitor_index != default_seen_) {
                default_seen_ = d->monitor_index;
                trace("default sink: %s (%u), monitor %u, answered in %.0f ms",
                      d->info.name.c_str(), d->info.index, d->monitor_index,
                      ms_since(follow_asked_at_, Clock::now()));
            }
            if (!quit_) {
                record_from(error, d);
            }
            if (std::exchange(follow_again_, false) && want_running_ && ready_) {
                follow();
            }
        });
    }

    // Records the sink's monitor unless the stream already does. One stream
    // at a time is asked for: while the server has not answered for one, it
    // is left to finish, and looked at again once ready.
    void record_from(int error, const SinkDetail *sink) {
        if (!want_running_) {
            return;
        }
        if (sink == nullptr) {
            // No default sink now: a started capture waits for the next one,
            // and so does a start, within its bound (a sink being replaced
            // leaves none for a moment).
            const int why = error != 0 ? error : PA_ERR_NOENTITY;
            trace("no default sink: %s", pa_strerror(why));
            if (!retry_start(why) && !fail_start(why)) {
                report_fault("pa_context_get_sink_info_by_name", why);
            }
            return;
        }
        if (stream_ != nullptr) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_CREATING) {
                return; // the READY state follows again
            }
            if (stream_monitor_ == sink->monitor_index) {
                const std::uint32_t at = pa_stream_get_device_index(stream_);
                // A server that puts every new stream for this monitor
                // elsewhere numbers its sources in a way of its own: the
                // stream is kept (the watchdog still sees whether it
                // delivers) rather than made again in a loop.
                if (at == sink->monitor_index || misplaced_ >= kMisplacedTries) {
                    return;
                }
                ++misplaced_;
                trace("stream %u: on source %u, not on %u (%s): made again", stream_serial_, at,
                      sink->monitor_index, sink->monitor.c_str());
            }
        }
        if (stream_ == nullptr && sink->monitor_index == retry_monitor_ &&
            Clock::now() + std::chrono::milliseconds(5) < retry_at_) {
            return; // the back-off's timer makes it again; a new monitor goes at once
        }
        drop_stream();
        if (const int e = connect_stream(*sink); e != 0) {
            trace("stream: connecting to %s failed: %s", sink->monitor.c_str(), pa_strerror(e));
            if (!retry_start(e) && !fail_start(e)) {
                report_fault("pa_stream_connect_record", e);
                retry_stream();
            }
        }
    }

    // A start that waits outlives a passing failure of its stream: the
    // stream is made again, after the usual back-off, while the caller's
    // bound leaves room for it. Servers answer some streams of a burst with
    // a passing error (PipeWire: "Input/output error"), and a sink removed
    // between asking for its monitor and recording it names no entity,
    // while another default sink is there to record. Only a refusal, or a
    // server that keeps failing until the bound, fails the start.
    bool retry_start(int error) {
        if (!start_waiter_ || lasting_error(error)) {
            return false;
        }
        const auto retry_at = Clock::now() + kStartRetry;
        if (retry_at + kStartSlack > start_deadline_) {
            return false;
        }
        trace("stream %u: %s while starting: made again", stream_serial_, pa_strerror(error));
        drop_stream();
        schedule(std::chrono::duration_cast<std::chrono::microseconds>(kStartRetry).count(),
                 &Worker::on_follow_time);
        return true;
    }

    static bool lasting_error(int error) {
        switch (error) {
        case PA_ERR_ACCESS:
        case PA_ERR_INVALID:
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_FORKED:
        case PA_ERR_VERSION:
        case PA_ERR_PROTOCOL:
        case PA_ERR_NOTIMPLEMENTED: return true;
        default: return false;
        }
    }

    // Why a started capture delivers only silence, for drel_last_error(ctx)
    // (interface/running_fault.h); `error` 0 once it records again. A start
    // that waits reports its failure itself.
    // Through the delivery gate, as a delivery: a stop that gave up on this
    // thread may have let the handle go.
    void report_fault(const char *call, int error) {
        if (!want_running_ || start_waiter_ || delivery_.client == nullptr) {
            return;
        }
        through_gate([&] {
            report_running_fault(static_cast<drel_context *>(delivery_.client), call,
                                 error != 0 ? status_of(error) : 0);
        });
    }

    // Fails a pending start; false when none was pending.
    bool fail_start(int error) {
        if (!start_waiter_) {
            return false;
        }
        want_running_ = false;
        shut_gate();
        drop_stream();
        finish(std::exchange(start_waiter_, nullptr), status_of(error));
        return true;
    }

    // A record stream made again after it failed or was given up on waits
    // longer each time, until one delivers.
    void retry_stream() {
        schedule(stream_backoff_, &Worker::on_follow_time);
        retry_at_ = Clock::now() + std::chrono::microseconds(stream_backoff_);
        retry_monitor_ = last_monitor_;
        stream_backoff_ = std::min(stream_backoff_ * 2, kLastStreamRetry);
    }

    static void on_follow_time(Worker *self) {
        if (self->want_running_ && self->ready_) {
            self->follow();
        }
    }

    // The watchdog: runs for as long as the capture records, and lapses
    // after a stop.
    void watch_stream() {
        if (watchdog_ != nullptr) {
            return;
        }
        watchdog_ticks_ = 0;
        last_tick_at_ = Clock::now();
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), tick_usec());
        watchdog_ = api_->time_new(
            api_, &when,
            [](pa_mainloop_api *api, pa_time_event *e, const timeval *, void *user) {
                auto *self = static_cast<Worker *>(user);
                if (!self->want_running_) {
                    api->time_free(e);
                    self->watchdog_ = nullptr;
                    return;
                }
                guarded([&] { self->on_watchdog_tick(); });
                timeval next{};
                pa_timeval_add(pa_gettimeofday(&next), tick_usec());
                api->time_restart(e, &next);
            },
            this);
    }

    static pa_usec_t tick_usec() {
        return static_cast<pa_usec_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogTick).count());
    }

    void on_watchdog_tick() {
        const auto now = Clock::now();
        // A tick that comes far too late means this thread (or the whole
        // process) was held up: the stream's silence meanwhile says nothing
        // about the stream, and its backlog is on its way.
        if (now - last_tick_at_ > 4 * kWatchdogTick) {
            progress_at_ = now;
            stream_made_at_ = std::max(stream_made_at_, now - kWatchdogTick);
        }
        last_tick_at_ = now;
        if (catch_up_.due(now)) {
            hand_on_held(); // a backlog after which nothing came
        }
        if (stream_ != nullptr) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_CREATING && now - stream_made_at_ > kCreatingStream) {
                trace("stream %u: no answer from the server: made again", stream_serial_);
                report_fault("pa_stream_connect_record", PA_ERR_TIMEOUT);
                drop_stream();
                retry_stream();
            } else if (state == PA_STREAM_READY) {
                if (pa_stream_is_suspended(stream_) == 1) {
                    // A suspended source sends nothing, as it should: the
                    // stream is fine, and it resumes with its source.
                    progress_at_ = now;
                } else if (stream_bytes_ != bytes_seen_) {
                    if (bytes_seen_ == 0) {
                        trace("stream %u: first data %.0f ms after connecting", stream_serial_,
                              ms_since(stream_made_at_, first_data_at_));
                        report_fault(nullptr, 0); // records again
                    }
                    bytes_seen_ = stream_bytes_;
                    progress_at_ = now;
                    stream_backoff_ = kFirstStreamRetry;
                } else if (now - progress_at_ > kSilentStream) {
                    trace("stream %u: ready on source %u but no data for %.0f ms: made again",
                          stream_serial_, pa_stream_get_device_index(stream_),
                          ms_since(progress_at_, now));
                    report_fault("pa_stream_connect_record", PA_ERR_NODATA);
                    drop_stream();
                    retry_stream();
                }
            }
        }
        if (++watchdog_ticks_ % kTicksPerDefaultSinkLook == 0 && ready_) {
            if (follow_busy_) {
                trace("the default sink asked for %.0f ms ago: no answer yet",
                      ms_since(follow_asked_at_, now));
            }
            follow();
        }
    }

    static void on_event(pa_context *, pa_subscription_event_type_t, std::uint32_t, void *user) {
        auto *self = static_cast<Worker *>(user);
        if (self->want_running_ && self->ready_) {
            guarded([&] { self->follow(); });
        }
    }

    // --- the record stream ----------------------------------------------------

    int connect_stream(const SinkDetail &sink) {
        pa_sample_spec format{};
        format.format = PA_SAMPLE_FLOAT32NE;
        format.rate = delivery_.rate; // the server resamples a sink at another rate
        format.channels = sink.info.channels;
        // Following the default sink is done here, the same way on every
        // server: PipeWire's session manager must neither move this stream
        // nor hand it to another node when its monitor goes (PulseAudio
        // ignores both properties).
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, "node.dont-move", "true");
        pa_proplist_sets(props, "node.dont-fallback", "true");
        pa_stream *stream =
            pa_stream_new_with_proplist(context_, "vessik-aec-agg", &format, &sink.map, props);
        pa_proplist_free(props);
        if (stream == nullptr) {
            return pa_context_errno(context_);
        }
        pa_stream_set_state_callback(stream, &Worker::on_stream_state, this);
        pa_stream_set_read_callback(stream, &Worker::on_read, this);
        pa_stream_set_moved_callback(stream, &Worker::on_stream_moved, this);
        pa_stream_set_suspended_callback(stream, &Worker::on_stream_suspended, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &format));
        // The monitor by its index: names are not unique on PipeWire, where
        // an index names one node for good. Pinned there (see above); a mute
        // the server remembers for a capture of this name is not applied.
        const std::string source = std::to_string(sink.monitor_index);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_UNMUTED |
            PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
            const int error = pa_context_errno(context_);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_moved_callback(stream, nullptr, nullptr);
            pa_stream_set_suspended_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return error;
        }
        if (sink.monitor_index != last_monitor_) {
            misplaced_ = 0;
            last_monitor_ = sink.monitor_index;
        }
        stream_ = stream;
        stream_monitor_ = sink.monitor_index;
        stream_channels_ = sink.info.channels;
        catch_up_.set_rate(delivery_.rate);
        catch_up_.prepare(stream_channels_);
        timeline_.break_run();
        stream_made_at_ = Clock::now();
        stream_bytes_ = 0;
        bytes_seen_ = 0;
        ++stream_serial_;
        trace("stream %u: asked for source %u (%s, sink %u %s)", stream_serial_, sink.monitor_index,
              sink.monitor.c_str(), sink.info.index, sink.info.name.c_str());
        watch_stream();
        return 0;
    }

    // Lets go of the record stream; the server keeps none for us.
    void drop_stream() {
        if (catch_up_.holding()) {
            hand_on_held(); // the newest there is (nothing after a stop)
        }
        catch_up_.reset();
        if (stream_ == nullptr) {
            return;
        }
        retire(std::exchange(stream_, nullptr));
        stream_monitor_ = PA_INVALID_INDEX;
    }

    void retire(pa_stream *stream) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
            // libpulse cannot disconnect a stream before the server has
            // answered for it, and its context keeps the stream alive: left
            // alone, it would become a record stream nobody reads once the
            // answer came (each one holding megabytes and the sink's latency).
            // It is disconnected when the answer comes.
            try {
                retiring_.push_back(stream);
                pa_stream_set_state_callback(stream, &Worker::on_retired_state, this);
                return;
            } catch (...) {
            }
        }
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_READY) {
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
    }

    static void on_retired_state(pa_stream *stream, void *user) {
        auto *self = static_cast<Worker *>(user);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state != PA_STREAM_READY && PA_STREAM_IS_GOOD(state)) {
            return;
        }
        auto &list = self->retiring_;
        list.erase(std::remove(list.begin(), list.end(), stream), list.end());
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (state == PA_STREAM_READY) {
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
    }

    // Streams given up on while the server had not answered for them:
    // the connection ends them with itself.
    void forget_retired() {
        for (pa_stream *stream : retiring_) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
        }
        retiring_.clear();
    }

    static void on_stream_state(pa_stream *stream, void *user) {
        auto *self = static_cast<Worker *>(user);
        if (stream != self->stream_) {
            return;
        }
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY: guarded([&] { self->stream_ready(); }); break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            // Not our stop (that removes this callback first): the monitor
            // went with its sink, or the server killed the stream. A start
            // that waits fails; a started capture records again.
            const int error = pa_context_errno(self->context_);
            self->trace("stream %u: ended by the server: %s", self->stream_serial_,
                        pa_strerror(error));
            const int why = error != 0 ? error : PA_ERR_KILLED;
            self->drop_stream();
            guarded([&] {
                if (!self->retry_start(why) && !self->fail_start(why) && self->want_running_ &&
                    self->ready_) {
                    self->retry_stream();
                }
            });
            break;
        }
        default: break;
        }
    }

    void stream_ready() {
        progress_at_ = Clock::now();
        if (tracing()) {
            const pa_buffer_attr *attr = pa_stream_get_buffer_attr(stream_);
            const pa_sample_spec *format = pa_stream_get_sample_spec(stream_);
            trace("stream %u: ready after %.0f ms as source-output %u on source %u (%s); "
                  "fragment %.1f ms, maxlength %u bytes",
                  stream_serial_, ms_since(stream_made_at_, progress_at_),
                  pa_stream_get_index(stream_), pa_stream_get_device_index(stream_),
                  pa_stream_get_device_name(stream_),
                  attr != nullptr && format != nullptr
                      ? static_cast<double>(pa_bytes_to_usec(attr->fragsize, format)) / 1000.0
                      : 0.0,
                  attr != nullptr ? attr->maxlength : 0u);
        }
        if (start_waiter_) {
            finish(std::exchange(start_waiter_, nullptr), 0);
        }
        // Where the server put it, against where the default sink is now
        // (it may have changed while this stream was being made).
        follow();
    }

    static void on_stream_moved(pa_stream *stream, void *user) {
        auto *self = static_cast<Worker *>(user);
        if (stream != self->stream_) {
            return;
        }
        self->trace("stream %u: moved to source %u (%s)", self->stream_serial_,
                    pa_stream_get_device_index(stream), pa_stream_get_device_name(stream));
        if (self->want_running_ && self->ready_) {
            guarded([&] { self->follow(); });
        }
    }

    // A suspended source sends nothing until it resumes, and what it sends
    // then does not follow on from what came before.
    static void on_stream_suspended(pa_stream *stream, void *user) {
        auto *self = static_cast<Worker *>(user);
        if (stream == self->stream_) {
            self->trace("stream %u: source %s", self->stream_serial_,
                        pa_stream_is_suspended(stream) == 1 ? "suspended" : "resumed");
            self->timeline_.break_run();
        }
    }

    // Hands every block the server delivers to the IO callback. Runs often:
    // no allocation, no lock.
    static void on_read(pa_stream *stream, std::size_t, void *user) {
        auto *self = static_cast<Worker *>(user);
        const auto now = Clock::now();
        if (self->catch_up_.on_read(now) == CatchUp::Step::Flush) {
            self->hand_on_held();
        }
        const std::size_t frame_bytes = sizeof(float) * self->stream_channels_;
        for (;;) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            if (self->stream_bytes_ == 0 && tracing()) {
                self->first_data_at_ = now;
            }
            self->stream_bytes_ += bytes;
            const std::uint64_t frames = bytes / frame_bytes;
            if (frames > 0) {
                // Where the block sits on the time line: silence owed before
                // it, or its first frames standing in silence already filled.
                const TimeKeeper::Plan plan = self->timeline_.on_block(seconds(now), frames);
                if ((plan.zeros != 0 || plan.skip != 0) && tracing()) {
                    self->trace("stream %u: %llu frames of silence before a block, %u of its "
                                "frames stood in silence already filled",
                                self->stream_serial_, static_cast<unsigned long long>(plan.zeros),
                                plan.skip);
                }
                self->deliver_zeros(plan.zeros);
                const std::size_t skipped = plan.skip * frame_bytes;
                deliver_block(data != nullptr ? static_cast<const char *>(data) + skipped : nullptr,
                              bytes - skipped, self->stream_channels_, self->silence_.get(),
                              [self](const AudioBufferList &list, std::uint64_t n) {
                                  self->pass_on(list, n);
                              });
            }
            pa_stream_drop(stream);
        }
    }

    // Silence on the capture's time line, in the stream's own layout while a
    // backlog is held (it joins the hold, behind what came before it).
    void deliver_zeros(std::uint64_t frames) {
        const unsigned channels = catch_up_.holding() ? stream_channels_ : 1;
        deliver_block(nullptr, frames * channels * sizeof(float), channels, silence_.get(),
                      [this](const AudioBufferList &list, std::uint64_t n) { pass_on(list, n); });
    }

    // The silence fill: runs for as long as the capture records, and lapses
    // after a stop.
    void tick_fill() {
        if (fill_tick_ != nullptr) {
            return;
        }
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), kFillTick);
        fill_tick_ = api_->time_new(
            api_, &when,
            [](pa_mainloop_api *api, pa_time_event *e, const timeval *, void *user) {
                auto *self = static_cast<Worker *>(user);
                if (!self->want_running_) {
                    api->time_free(e);
                    self->fill_tick_ = nullptr;
                    return;
                }
                guarded([&] { self->on_fill_tick(seconds(Clock::now())); });
                timeval next{};
                pa_timeval_add(pa_gettimeofday(&next), kFillTick);
                api->time_restart(e, &next);
            },
            this);
    }

    // A start that still waits delivers nothing (it may yet fail): its time
    // line begins once it has succeeded.
    void on_fill_tick(double now) {
        if (start_waiter_) {
            timeline_.start(now);
            return;
        }
        const bool quiet = stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY ||
                           pa_stream_is_suspended(stream_) == 1;
        deliver_zeros(timeline_.on_tick(now, quiet));
    }

    static double seconds(Clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    }

    // Holds a block while a backlog comes in (catch_up.h), else delivers it.
    void pass_on(const AudioBufferList &list, std::uint64_t frames) {
        const AudioBuffer &b = list.mBuffers[0];
        if (catch_up_.holding() &&
            catch_up_.hold(static_cast<const float *>(b.mData), frames, b.mNumberChannels)) {
            return;
        }
        deliver(list, frames);
    }

    void hand_on_held() {
        if (catch_up_.held() > DREL_RING_SAMPLES) {
            trace("stream %u: %llu frames came at once after a gap: the newest %d handed on",
                  stream_serial_, static_cast<unsigned long long>(catch_up_.held()),
                  DREL_RING_SAMPLES);
        }
        catch_up_.flush([this](const float *data, std::uint64_t frames, unsigned channels) {
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0].mNumberChannels = channels;
            list.mBuffers[0].mDataByteSize = static_cast<UInt32>(frames * channels * sizeof(float));
            list.mBuffers[0].mData = const_cast<float *>(data);
            deliver(list, frames);
        });
    }

    void deliver(const AudioBufferList &list, std::uint64_t frames) {
        through_gate([&] {
            AudioTimeStamp now{};
            now.mSampleTime = static_cast<Float64>(frames_);
            now.mRateScalar = 1.0;
            delivery_.proc(delivery_.device, &now, &list, &now, nullptr, &now, delivery_.client);
            frames_ += frames;
        });
    }

    // Runs `touch` (anything that writes into the handle) only while the
    // gate is open, holding it busy meanwhile, so that a stop never returns
    // while the handle is being written.
    template <typename F> void through_gate(F touch) {
        int expected = kGateOpen;
        // acquire: pairs with the release in start().
        if (!gate_.compare_exchange_strong(expected, kGateBusy, std::memory_order_acquire)) {
            return;
        }
        touch();
        // release: what touch wrote happens before a stop sees the gate free.
        gate_.store(kGateOpen, std::memory_order_release);
    }

    // On the thread, which alone delivers: no delivery runs now.
    void shut_gate() { gate_.store(kGateClosed, std::memory_order_release); }

    static double ms_since(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }

    void trace(const char *format, ...) const __attribute__((format(printf, 2, 3))) {
        if (!tracing()) {
            return;
        }
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::fprintf(stderr, "drel pulse %p %9.1f ms: %s\n", static_cast<const void *>(this),
                     ms_since(born_, Clock::now()), line);
    }

    void teardown() {
        if (timer_ != nullptr) {
            api_->time_free(timer_);
            timer_ = nullptr;
        }
        if (watchdog_ != nullptr) {
            api_->time_free(watchdog_);
            watchdog_ = nullptr;
        }
        if (fill_tick_ != nullptr) {
            api_->time_free(fill_tick_);
            fill_tick_ = nullptr;
        }
        want_running_ = false;
        release_context();
        if (wake_event_ != nullptr) {
            api_->io_free(wake_event_);
            wake_event_ = nullptr;
        }
    }

    // Shared with callers, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> commands_;
    std::uint64_t posted_ = 0;
    std::uint64_t taken_ = 0;
    bool exited_ = false;
    bool stuck_ = false;
    std::atomic<int> gate_{kGateClosed};

    // Set before the thread starts, then the thread's alone.
    const std::string name_;
    const Clock::time_point born_; // where trace times count from
    pa_mainloop *loop_ = nullptr;
    pa_mainloop_api *api_ = nullptr;
    int wake_fd_ = -1;
    pa_io_event *wake_event_ = nullptr;
    std::unique_ptr<float[]> silence_;
    std::shared_ptr<Waiter> open_waiter_;

    // The thread's alone.
    pa_context *context_ = nullptr;
    bool ready_ = false;
    bool opened_ = false;
    bool quit_ = false;
    int last_error_ = PA_ERR_CONNECTIONREFUSED;
    pa_usec_t backoff_ = kFirstRetry;
    pa_time_event *timer_ = nullptr;
    void (*timer_action_)(Worker *) = nullptr;
    bool lost_ = false; // the connection being made has failed already
    Delivery delivery_;
    bool want_running_ = false;
    std::shared_ptr<Waiter> start_waiter_;
    Clock::time_point start_deadline_{}; // the waiting caller's
    // The record stream, and what the watchdog knows of it.
    pa_stream *stream_ = nullptr;
    std::uint32_t stream_monitor_ = PA_INVALID_INDEX; // the source index asked for
    unsigned stream_channels_ = 0;
    CatchUp catch_up_{DREL_RING_SAMPLES}; // a backlog after the process was held up
    StreamTimeline timeline_{48000};      // where each block sits in time
    pa_time_event *fill_tick_ = nullptr;
    unsigned stream_serial_ = 0;
    Clock::time_point stream_made_at_{};
    std::uint64_t stream_bytes_ = 0; // read from it
    std::uint64_t bytes_seen_ = 0;
    Clock::time_point progress_at_{};
    Clock::time_point last_tick_at_{};
    Clock::time_point first_data_at_{};
    pa_usec_t stream_backoff_ = kFirstStreamRetry;
    // A stream given up on is made again on the same monitor no sooner than
    // this, whatever else looks at the default sink meanwhile.
    Clock::time_point retry_at_{};
    std::uint32_t retry_monitor_ = PA_INVALID_INDEX;
    pa_time_event *watchdog_ = nullptr;
    unsigned watchdog_ticks_ = 0;
    unsigned misplaced_ = 0; // streams for last_monitor_ the server put elsewhere
    std::uint32_t last_monitor_ = PA_INVALID_INDEX;
    std::vector<pa_stream *> retiring_; // given up on before the server answered
    std::uint64_t frames_ = 0;          // delivered since start: the IO callback's sample time
    bool follow_busy_ = false;
    Clock::time_point follow_asked_at_{};
    std::uint32_t default_seen_ = PA_INVALID_INDEX; // for the trace
    bool follow_again_ = false;
};

// --- ServerLink ----------------------------------------------------------------

ServerLink::ServerLink(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

std::shared_ptr<ServerLink> ServerLink::open(const std::string &client_name,
                                             Clock::time_point deadline, OSStatus *status,
                                             SinkInfo *default_sink) {
    auto worker = std::make_shared<Worker>(client_name);
    if (!worker->prepare()) {
        *status = status_of(PA_ERR_INTERNAL);
        return nullptr;
    }
    const auto waiter = worker->open_waiter();
    auto link = std::make_shared<ServerLink>(worker);
    link->thread_ = std::thread(&Worker::run, worker);
    *status = worker->wait(deadline, waiter, 0, default_sink);
    if (*status != 0) {
        link->close(deadline);
        return nullptr;
    }
    return link;
}

OSStatus ServerLink::describe(const std::string &sink, Clock::time_point deadline, SinkInfo *out) {
    Worker *w = worker_.get();
    return w->call(
        deadline, [w, sink](std::shared_ptr<Waiter> waiter) { w->describe(sink, waiter); }, out);
}

OSStatus ServerLink::start(const Delivery &delivery, Clock::time_point deadline) {
    Worker *w = worker_.get();
    const OSStatus status =
        w->call(deadline, [w, delivery, deadline](std::shared_ptr<Waiter> waiter) {
            w->start(delivery, deadline, waiter);
        });
    if (status != 0) {
        w->close_gate();
        w->post([w] { w->stop(nullptr); }); // a start still under way gives up
    }
    return status;
}

void ServerLink::stop(Clock::time_point deadline) {
    Worker *w = worker_.get();
    w->close_gate();
    w->call(deadline, [w](std::shared_ptr<Waiter> waiter) { w->stop(waiter); });
}

void ServerLink::close(Clock::time_point deadline) {
    Worker *w = worker_.get();
    w->close_gate();
    w->post([w] { w->quit(); });
    if (thread_.joinable()) {
        // A healthy thread ends within milliseconds of the quit command, even
        // when the call's own deadline has run out on a silent server.
        const auto grace = std::max(deadline, Clock::now() + std::chrono::milliseconds(200));
        if (!w->stuck() && w->wait_exit(grace)) {
            thread_.join();
        } else {
            thread_.detach(); // it holds its own share of the worker
        }
    }
}

ServerLink::~ServerLink() {
    if (thread_.joinable()) {
        close(Clock::now() + kCallTimeout);
    }
}

} // namespace drel::pulse
