#include "setup/pulse/server_link.h"

#include "setup/pulse/peek_blocks.h"

#include <pulse/pulseaudio.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace drel::pulse {

namespace {

constexpr OSStatus kPaStatusBase = 0x70610000; // 'pa' << 16
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
// Reconnecting to a server that went away: the first try soon, then less
// and less often, at least twice a second.
constexpr pa_usec_t kFirstRetry = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLastRetry = 500 * PA_USEC_PER_MSEC;
// A record stream that failed under a started capture is made again after
// this, so a stream that keeps failing cannot spin the thread.
constexpr pa_usec_t kStreamRetry = 100 * PA_USEC_PER_MSEC;
// Server events say when the default sink changes; a look once a second
// while recording also catches a change announced before the server resolves
// it (seen on pipewire-pulse), or never announced.
constexpr pa_usec_t kDefaultSinkLook = 1000 * PA_USEC_PER_MSEC;

// The delivery gate between the connection's thread and stop(): open while
// started, busy during one delivery, closed otherwise.
constexpr int kGateOpen = 0;
constexpr int kGateBusy = 1;
constexpr int kGateClosed = 2;

// A sink with what recording its monitor needs.
struct SinkDetail {
    SinkInfo info;
    std::string monitor;
    pa_channel_map map{};
};

// What a caller waits for; guarded by the worker's mutex.
struct Waiter {
    bool done = false;
    OSStatus status = 0;
    SinkInfo sink;
};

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

class ServerLink::Worker {
  public:
    explicit Worker(std::string name) : name_(std::move(name)) {}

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
            commands_.emplace_back([command = std::move(command), w] { command(w); });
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
            // libpulse: later calls do not wait for it again.
            if (taken_ < ticket) {
                stuck_ = true;
            }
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

    void open_gate() { gate_.store(kGateOpen, std::memory_order_release); }

    // Returns once no delivery runs and none can start. A delivery is one
    // call of the IO callback, so the wait is short and bounded.
    void close_gate() {
        for (;;) {
            int expected = kGateOpen;
            // acq_rel: what the last delivery wrote is visible to the caller.
            if (gate_.compare_exchange_weak(expected, kGateClosed, std::memory_order_acq_rel) ||
                expected == kGateClosed) {
                return;
            }
            std::this_thread::yield();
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
    void start(const Delivery &delivery, std::shared_ptr<Waiter> w) {
        delivery_ = delivery;
        frames_ = 0;
        want_running_ = true;
        start_waiter_ = std::move(w);
        if (ready_) {
            follow();
        } else if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            schedule(0, &Worker::on_reconnect_time);
        } // else a connection is being made: connected() follows
    }

    // Stops recording; answers `w` when given.
    void stop(const std::shared_ptr<Waiter> &w) {
        want_running_ = false;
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
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            connection_lost(pa_context_errno(context_));
        }
    }

    void release_context() {
        drop_stream();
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
        ready_ = false;
        last_error_ = error != 0 ? error : PA_ERR_CONNECTIONTERMINATED;
        finish(open_waiter_, status_of(last_error_));
        if (start_waiter_) {
            want_running_ = false;
            finish(std::exchange(start_waiter_, nullptr), status_of(last_error_));
        }
        if (!quit_) {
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
        query_sink("@DEFAULT_SINK@", [this](int error, const SinkDetail *d) {
            follow_busy_ = false;
            if (!quit_) {
                record_from(error, d);
            }
            if (std::exchange(follow_again_, false) && want_running_ && ready_) {
                follow();
            }
        });
    }

    // Records the sink's monitor unless the stream already does.
    void record_from(int error, const SinkDetail *sink) {
        if (!want_running_) {
            return;
        }
        if (sink == nullptr) {
            // No default sink now: a started capture waits for the next one.
            fail_start(error != 0 ? error : PA_ERR_NOENTITY);
            return;
        }
        if (stream_ != nullptr && stream_sink_ == sink->info.index) {
            return;
        }
        drop_stream();
        if (const int e = connect_stream(*sink); e != 0) {
            if (!fail_start(e)) {
                schedule(kStreamRetry, &Worker::on_follow_time);
            }
        }
    }

    // Fails a pending start; false when none was pending.
    bool fail_start(int error) {
        if (!start_waiter_) {
            return false;
        }
        want_running_ = false;
        drop_stream();
        finish(std::exchange(start_waiter_, nullptr), status_of(error));
        return true;
    }

    static void on_follow_time(Worker *self) {
        if (self->want_running_ && self->ready_) {
            self->follow();
        }
    }

    // Follows the default sink once a second for as long as the capture
    // records; the timer lapses after a stop.
    void look_at_default_sink() {
        if (look_ != nullptr) {
            return;
        }
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), kDefaultSinkLook);
        look_ = api_->time_new(
            api_, &when,
            [](pa_mainloop_api *api, pa_time_event *e, const timeval *, void *user) {
                auto *self = static_cast<Worker *>(user);
                if (!self->want_running_) {
                    api->time_free(e);
                    self->look_ = nullptr;
                    return;
                }
                if (self->ready_) {
                    guarded([&] { self->follow(); });
                }
                timeval next{};
                pa_timeval_add(pa_gettimeofday(&next), kDefaultSinkLook);
                api->time_restart(e, &next);
            },
            this);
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
        pa_stream *stream = pa_stream_new(context_, "vessik-aec-agg", &format, &sink.map);
        if (stream == nullptr) {
            return pa_context_errno(context_);
        }
        pa_stream_set_state_callback(stream, &Worker::on_stream_state, this);
        pa_stream_set_read_callback(stream, &Worker::on_read, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &format));
        // Pinned to this monitor: following the default sink is done here,
        // the same way on every server.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, sink.monitor.c_str(), &attr, flags) < 0) {
            const int error = pa_context_errno(context_);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return error;
        }
        stream_ = stream;
        stream_sink_ = sink.info.index;
        stream_channels_ = sink.info.channels;
        return 0;
    }

    void drop_stream() {
        if (stream_ == nullptr) {
            return;
        }
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
        stream_ = nullptr;
        stream_sink_ = PA_INVALID_INDEX;
    }

    static void on_stream_state(pa_stream *stream, void *user) {
        auto *self = static_cast<Worker *>(user);
        if (stream != self->stream_) {
            return;
        }
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (self->start_waiter_) {
                self->finish(std::exchange(self->start_waiter_, nullptr), 0);
            }
            guarded([&] { self->look_at_default_sink(); });
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            // Not our stop (that removes this callback first): the monitor
            // went with its sink, or the server killed the stream. A start
            // that waits fails; a started capture records again.
            const int error = pa_context_errno(self->context_);
            self->drop_stream();
            if (!self->fail_start(error != 0 ? error : PA_ERR_KILLED) && self->want_running_ &&
                self->ready_) {
                guarded([&] { self->schedule(kStreamRetry, &Worker::on_follow_time); });
            }
            break;
        }
        default: break;
        }
    }

    // Hands every block the server delivers to the IO callback. Runs often:
    // no allocation, no lock.
    static void on_read(pa_stream *stream, std::size_t, void *user) {
        auto *self = static_cast<Worker *>(user);
        for (;;) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            deliver_block(data, bytes, self->stream_channels_, self->silence_.get(),
                          [self](const AudioBufferList &list, std::uint64_t frames) {
                              self->deliver(list, frames);
                          });
            pa_stream_drop(stream);
        }
    }

    void deliver(const AudioBufferList &list, std::uint64_t frames) {
        int expected = kGateOpen;
        // acquire: pairs with the release of open_gate() in start.
        if (!gate_.compare_exchange_strong(expected, kGateBusy, std::memory_order_acquire)) {
            return;
        }
        AudioTimeStamp now{};
        now.mSampleTime = static_cast<Float64>(frames_);
        now.mRateScalar = 1.0;
        delivery_.proc(delivery_.device, &now, &list, &now, nullptr, &now, delivery_.client);
        frames_ += frames;
        // release: the delivery's writes happen before a stop sees it over.
        gate_.store(kGateOpen, std::memory_order_release);
    }

    void teardown() {
        if (timer_ != nullptr) {
            api_->time_free(timer_);
            timer_ = nullptr;
        }
        if (look_ != nullptr) {
            api_->time_free(look_);
            look_ = nullptr;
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
    pa_time_event *look_ = nullptr; // the once-a-second look at the default sink
    Delivery delivery_;
    bool want_running_ = false;
    std::shared_ptr<Waiter> start_waiter_;
    pa_stream *stream_ = nullptr;
    std::uint32_t stream_sink_ = PA_INVALID_INDEX;
    unsigned stream_channels_ = 0;
    std::uint64_t frames_ = 0;
    bool follow_busy_ = false;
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
    w->open_gate();
    const OSStatus status = w->call(
        deadline, [w, delivery](std::shared_ptr<Waiter> waiter) { w->start(delivery, waiter); });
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
