// The platform seam on a PulseAudio-protocol server (PulseAudio itself, or
// PipeWire's pipewire-pulse), through the asynchronous libpulse API.
//
// How the seam maps:
//   process tap        a connection to the server (its own threaded mainloop)
//   output devices     the server's default sink (system output and default
//                      output are the same thing here); its UID is the sink name
//   tap format rate    the default sink's rate
//   aggregate device   the capture definition: the monitor of the main
//                      sub-device's sink, or of the default sink without one
//   nominal rate       that sink's rate, fixed for the capture's life
//   IO registration    the callback and client data the record stream feeds
//   start / stop       connect / disconnect the record stream
// The record stream takes the sink's own channels, interleaved, at the
// capture's rate, and the library's downmix averages them: PulseAudio's own
// mono remix averages but PipeWire's sums (a stereo sink comes out 3 dB
// louder), so mixing ourselves gives the same, exactly defined result on both.
// The stream's read callback runs on the connection's mainloop thread, which
// is the capture's IO thread.
//
// The capture follows the default sink: on a server change event it moves the
// record stream to the new default sink's monitor (PipeWire does not move
// monitor streams by itself, so the stream is pinned and moved by us).
//
// Statuses: 0 on success; a server error e becomes 'pa' << 16 | e
// (0x7061xxxx, pa_strerror(e) names it), except that a refused access
// (PA_ERR_ACCESS) becomes 'nope', the platform's "illegal operation". Waiting
// on the server is bounded (kTimeout): a dead or stuck server yields
// PA_ERR_TIMEOUT or PA_ERR_CONNECTIONTERMINATED, never a hang.
#include "setup/platform.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace drel::platform {
struct NativeTapDescription {
    TapDescription description;
};
} // namespace drel::platform

namespace drel::platform {
namespace {

constexpr OSStatus kPaStatusBase = 0x70610000; // 'pa' << 16
constexpr OSStatus kBadObject = 0x216F626A;    // '!obj'
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
constexpr auto kTimeout = std::chrono::seconds(3);

OSStatus status_of(int pa_error) {
    if (pa_error == PA_ERR_ACCESS) {
        return kAudioHardwareIllegalOperationError;
    }
    return kPaStatusBase | (pa_error & 0xFFFF);
}

struct SinkInfo {
    std::string name;
    std::string monitor;
    pa_sample_spec format{};
    pa_channel_map map{};
};

class Connection;

// The capture definition; its stream lives on the connection's mainloop.
struct Capture {
    Connection *connection = nullptr;
    std::uint32_t rate = 0;
    std::string sink; // the sink whose monitor is recorded
    AudioObjectID id = 0;
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioDeviceIOProcID registration = nullptr;
    pa_stream *stream = nullptr; // while started
    bool started = false;
    std::uint64_t frames = 0; // delivered so far, for the time stamps
};

// A server connection with its own mainloop thread. Every member that
// touches libpulse runs with the mainloop lock held.
class Connection {
  public:
    explicit Connection(const std::string &name) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            return;
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name.c_str());
    }

    ~Connection() {
        if (loop_ == nullptr) {
            return;
        }
        if (started_) {
            pa_threaded_mainloop_stop(loop_);
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects and waits until the server is ready, refuses, or times out.
    OSStatus open() {
        if (context_ == nullptr) {
            return status_of(PA_ERR_INTERNAL);
        }
        pa_context_set_state_callback(context_, &Connection::on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return status_of(pa_context_errno(context_));
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return status_of(PA_ERR_INTERNAL);
        }
        started_ = true;
        Lock lock(loop_);
        const bool ready = wait([&] {
            const auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            pa_context_set_subscribe_callback(context_, &Connection::on_event, this);
            if (pa_operation *op =
                    pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            return 0;
        }
        return ready ? status_of(pa_context_errno(context_)) : status_of(PA_ERR_TIMEOUT);
    }

    OSStatus default_sink(std::string *out) {
        Lock lock(loop_);
        struct Result {
            Connection *self = nullptr;
            bool done = false;
            std::string name;
        } result{};
        result.self = this;
        auto cb = [](pa_context *, const pa_server_info *info, void *user) {
            auto *r = static_cast<Result *>(user);
            if (info != nullptr && info->default_sink_name != nullptr) {
                r->name = info->default_sink_name;
            }
            r->done = true;
            pa_threaded_mainloop_signal(r->self->loop_, 0);
        };
        const OSStatus status = run(pa_context_get_server_info(context_, cb, &result), result.done);
        if (status != 0) {
            return status;
        }
        if (result.name.empty()) {
            return status_of(PA_ERR_NOENTITY);
        }
        *out = result.name;
        return 0;
    }

    OSStatus sink(const std::string &name, SinkInfo *out) {
        Lock lock(loop_);
        struct Result {
            Connection *self = nullptr;
            bool done = false;
            bool found = false;
            SinkInfo info;
        } result{};
        result.self = this;
        auto cb = [](pa_context *, const pa_sink_info *info, int eol, void *user) {
            auto *r = static_cast<Result *>(user);
            if (eol == 0 && info != nullptr) {
                r->found = true;
                r->info.name = info->name;
                r->info.monitor = info->monitor_source_name ? info->monitor_source_name : "";
                r->info.format = info->sample_spec;
                r->info.map = info->channel_map;
                return;
            }
            r->done = true;
            pa_threaded_mainloop_signal(r->self->loop_, 0);
        };
        const OSStatus status =
            run(pa_context_get_sink_info_by_name(context_, name.c_str(), cb, &result), result.done);
        if (status != 0) {
            return status;
        }
        if (!result.found || result.info.monitor.empty()) {
            return status_of(PA_ERR_NOENTITY);
        }
        *out = result.info;
        return 0;
    }

    // The default sink, described.
    OSStatus default_sink_info(SinkInfo *out) {
        std::string name;
        const OSStatus s = default_sink(&name);
        return s != 0 ? s : sink(name, out);
    }

    // Connects the capture's record stream to the sink's monitor and waits
    // until it runs.
    OSStatus start(Capture &capture, const SinkInfo &sink) {
        Lock lock(loop_);
        active_ = &capture;
        const OSStatus status = connect_stream(capture, sink);
        if (status != 0) {
            active_ = nullptr;
            return status;
        }
        const bool settled = wait([&] {
            return capture.stream == nullptr ||
                   pa_stream_get_state(capture.stream) != PA_STREAM_CREATING;
        });
        if (capture.stream != nullptr && pa_stream_get_state(capture.stream) == PA_STREAM_READY) {
            return 0;
        }
        const OSStatus failed =
            settled ? status_of(pa_context_errno(context_)) : status_of(PA_ERR_TIMEOUT);
        drop_stream(capture);
        active_ = nullptr;
        return failed != kPaStatusBase ? failed : status_of(PA_ERR_UNKNOWN);
    }

    // Once this returns the read callback is neither running nor called again.
    void stop(Capture &capture) {
        Lock lock(loop_);
        drop_stream(capture);
        if (active_ == &capture) {
            active_ = nullptr;
        }
    }

  private:
    // RAII for the mainloop lock; a no-op on the mainloop thread itself.
    class Lock {
      public:
        explicit Lock(pa_threaded_mainloop *loop)
            : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
            if (loop_ != nullptr) {
                pa_threaded_mainloop_lock(loop_);
            }
        }
        ~Lock() {
            if (loop_ != nullptr) {
                pa_threaded_mainloop_unlock(loop_);
            }
        }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

      private:
        pa_threaded_mainloop *loop_;
    };

    // Waits (lock held) until done() holds or kTimeout passes; a timer on
    // the mainloop wakes the wait so a silent server cannot hang us.
    template <typename Done> bool wait(Done done) {
        if (!started_) {
            return done();
        }
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop_);
        bool timed_out = false;
        struct Wake {
            pa_threaded_mainloop *loop;
            bool *flag;
        } wake{loop_, &timed_out};
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when),
                       std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
        pa_time_event *timer = api->time_new(
            api, &when,
            [](pa_mainloop_api *, pa_time_event *, const timeval *, void *user) {
                auto *w = static_cast<Wake *>(user);
                *w->flag = true;
                pa_threaded_mainloop_signal(w->loop, 0);
            },
            &wake);
        bool ok = true;
        while (!done()) {
            if (timed_out) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        api->time_free(timer);
        return ok;
    }

    // Runs an introspection operation to its end (lock held).
    OSStatus run(pa_operation *op, const bool &done) {
        if (op == nullptr) {
            return status_of(pa_context_errno(context_));
        }
        const bool finished = wait([&] {
            return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        });
        if (!done) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        if (done) {
            return 0;
        }
        return finished ? status_of(PA_ERR_CONNECTIONTERMINATED) : status_of(PA_ERR_TIMEOUT);
    }

    OSStatus connect_stream(Capture &capture, const SinkInfo &sink) {
        pa_sample_spec stream_format = sink.format;
        stream_format.format = PA_SAMPLE_FLOAT32NE;
        stream_format.rate = capture.rate; // the server resamples if the sink differs
        pa_stream *stream = pa_stream_new(context_, "vessik-aec-agg", &stream_format, &sink.map);
        if (stream == nullptr) {
            return status_of(pa_context_errno(context_));
        }
        pa_stream_set_state_callback(stream, &Connection::on_stream_state, this);
        pa_stream_set_read_callback(stream, &Connection::on_read, &capture);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &stream_format));
        // Pinned to this monitor: following the default sink is done here,
        // the same way on every server.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, sink.monitor.c_str(), &attr, flags) < 0) {
            const int error = pa_context_errno(context_);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return status_of(error);
        }
        capture.stream = stream;
        capture.sink = sink.name;
        return 0;
    }

    void drop_stream(Capture &capture) {
        if (capture.stream == nullptr) {
            return;
        }
        pa_stream_set_read_callback(capture.stream, nullptr, nullptr);
        pa_stream_set_state_callback(capture.stream, nullptr, nullptr);
        pa_stream_disconnect(capture.stream);
        pa_stream_unref(capture.stream);
        capture.stream = nullptr;
    }

    // --- callbacks, on the mainloop thread with the lock held ---------------

    static void on_context_state(pa_context *, void *user) {
        pa_threaded_mainloop_signal(static_cast<Connection *>(user)->loop_, 0);
    }

    static void on_stream_state(pa_stream *, void *user) {
        pa_threaded_mainloop_signal(static_cast<Connection *>(user)->loop_, 0);
    }

    // Hands every block the server delivers to the IO callback as a buffer
    // list of one interleaved buffer.
    static void on_read(pa_stream *stream, std::size_t, void *user) {
        auto *capture = static_cast<Capture *>(user);
        const auto channels = static_cast<UInt32>(pa_stream_get_sample_spec(stream)->channels);
        for (;;) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            if (data != nullptr) { // null with bytes > 0 is a hole: skip it
                AudioBufferList list{};
                list.mNumberBuffers = 1;
                list.mBuffers[0].mNumberChannels = channels;
                list.mBuffers[0].mDataByteSize = static_cast<UInt32>(bytes);
                list.mBuffers[0].mData = const_cast<void *>(data);
                AudioTimeStamp now{};
                now.mSampleTime = static_cast<Float64>(capture->frames);
                now.mRateScalar = 1.0;
                capture->proc(capture->id, &now, &list, &now, nullptr, &now, capture->client);
                capture->frames += bytes / (sizeof(float) * (channels > 0 ? channels : 1));
            }
            pa_stream_drop(stream);
        }
    }

    // A server change may be a new default sink: move the capture to its monitor.
    static void on_event(pa_context *context, pa_subscription_event_type_t, std::uint32_t,
                         void *user) {
        auto *self = static_cast<Connection *>(user);
        if (self->active_ == nullptr) {
            return;
        }
        if (pa_operation *op = pa_context_get_server_info(context, &on_server_info, self)) {
            pa_operation_unref(op);
        }
    }

    static void on_server_info(pa_context *context, const pa_server_info *info, void *user) {
        auto *self = static_cast<Connection *>(user);
        if (self->active_ == nullptr || info == nullptr || info->default_sink_name == nullptr ||
            self->active_->sink == info->default_sink_name) {
            return;
        }
        if (pa_operation *op = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                                &on_new_default_sink, self)) {
            pa_operation_unref(op);
        }
    }

    static void on_new_default_sink(pa_context *, const pa_sink_info *info, int eol, void *user) {
        auto *self = static_cast<Connection *>(user);
        Capture *capture = self->active_;
        if (eol != 0 || info == nullptr || capture == nullptr || capture->sink == info->name ||
            info->monitor_source_name == nullptr) {
            return;
        }
        SinkInfo sink;
        sink.name = info->name;
        sink.monitor = info->monitor_source_name;
        sink.format = info->sample_spec;
        sink.map = info->channel_map;
        self->drop_stream(*capture);
        // On failure the capture stays without a stream until the next change.
        self->connect_stream(*capture, sink);
    }

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    bool started_ = false;
    Capture *active_ = nullptr; // the started capture, if any
};

// --- objects -----------------------------------------------------------------

struct Tap {
    std::unique_ptr<Connection> connection;
    std::string uuid;
};

struct Registry {
    std::mutex mutex;
    AudioObjectID next_id = 1000;
    std::uintptr_t next_registration = 0x7000;
    std::map<AudioObjectID, std::unique_ptr<Tap>> taps;
    std::map<AudioObjectID, std::unique_ptr<Capture>> captures;
    std::map<AudioObjectID, std::string> sinks; // device id -> sink name
    AudioObjectID last_tap = 0;
};

Registry &registry() {
    static Registry r;
    return r;
}

// The connection device reads go through: the newest tap's.
Connection *current_connection(Registry &r) {
    auto it = r.taps.find(r.last_tap);
    return it == r.taps.end() ? nullptr : it->second->connection.get();
}

AudioObjectID device_id(Registry &r, const std::string &sink) {
    for (const auto &[id, name] : r.sinks) {
        if (name == sink) {
            return id;
        }
    }
    const AudioObjectID id = r.next_id++;
    r.sinks[id] = sink;
    return id;
}

OSStatus read_default_sink(AudioObjectID *out_device) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    Connection *c = current_connection(r);
    if (c == nullptr) {
        return kBadObject;
    }
    std::string sink;
    if (const OSStatus s = c->default_sink(&sink); s != 0) {
        return s;
    }
    *out_device = device_id(r, sink);
    return 0;
}

} // namespace

bool os_supports_process_taps() {
    return true;
}

AutoreleaseScope::AutoreleaseScope() : pool_(nullptr) {}
AutoreleaseScope::~AutoreleaseScope() = default;

NativeTapDescription *make_tap_description(const TapDescription &description) {
    return new (std::nothrow) NativeTapDescription{description};
}

void release_tap_description(NativeTapDescription *description) {
    delete description;
}

OSStatus create_process_tap(NativeTapDescription *description, AudioObjectID *out_tap) {
    auto tap = std::make_unique<Tap>();
    tap->connection = std::make_unique<Connection>(description->description.name);
    tap->uuid = description->description.uuid;
    if (const OSStatus s = tap->connection->open(); s != 0) {
        return s;
    }
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const AudioObjectID id = r.next_id++;
    r.taps[id] = std::move(tap);
    r.last_tap = id;
    *out_tap = id;
    return 0;
}

OSStatus destroy_process_tap(AudioObjectID tap) {
    std::unique_ptr<Tap> gone;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.taps.find(tap);
        if (it == r.taps.end()) {
            return kBadObject;
        }
        gone = std::move(it->second);
        r.taps.erase(it);
    }
    return 0; // the connection closes as `gone` goes
}

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (description.taps.empty()) {
        return status_of(PA_ERR_INVALID);
    }
    Connection *connection = nullptr;
    for (const auto &[id, tap] : r.taps) {
        if (tap->uuid == description.taps[0].uid) {
            connection = tap->connection.get();
        }
    }
    if (connection == nullptr) {
        return kBadObject;
    }
    std::string sink_name;
    if (description.main_subdevice) {
        sink_name = *description.main_subdevice;
    } else if (const OSStatus s = connection->default_sink(&sink_name); s != 0) {
        return s;
    }
    SinkInfo sink;
    if (const OSStatus s = connection->sink(sink_name, &sink); s != 0) {
        return s;
    }
    auto capture = std::make_unique<Capture>();
    capture->connection = connection;
    capture->rate = sink.format.rate;
    capture->sink = sink.name;
    capture->id = r.next_id++;
    *out_device = capture->id;
    r.captures[capture->id] = std::move(capture);
    return 0;
}

OSStatus destroy_aggregate_device(AudioObjectID device) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.captures.find(device);
    if (it == r.captures.end()) {
        return kBadObject;
    }
    it->second->connection->stop(*it->second);
    r.captures.erase(it);
    return 0;
}

OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void *client_data,
                           AudioDeviceIOProcID *out_id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.captures.find(device);
    if (it == r.captures.end()) {
        return kBadObject;
    }
    Capture &capture = *it->second;
    if (capture.registration != nullptr) {
        return status_of(PA_ERR_EXIST);
    }
    capture.proc = proc;
    capture.client = client_data;
    capture.registration = reinterpret_cast<AudioDeviceIOProcID>(r.next_registration++);
    *out_id = capture.registration;
    return 0;
}

namespace {
Capture *find_registration(Registry &r, AudioObjectID device, AudioDeviceIOProcID id) {
    auto it = r.captures.find(device);
    if (it == r.captures.end() || id == nullptr || it->second->registration != id) {
        return nullptr;
    }
    return it->second.get();
}

void stop_capture(Capture &capture) {
    capture.connection->stop(capture);
    capture.started = false;
}
} // namespace

OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    Capture *capture = find_registration(r, device, id);
    if (capture == nullptr) {
        return kBadObject;
    }
    stop_capture(*capture);
    capture->registration = nullptr;
    capture->proc = nullptr;
    capture->client = nullptr;
    return 0;
}

OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    Capture *capture = find_registration(r, device, id);
    if (capture == nullptr) {
        return kBadObject;
    }
    if (capture->started) {
        return 0;
    }
    // Start on the current default sink's monitor (it may have moved since
    // create), else on the capture's own sink.
    SinkInfo sink;
    OSStatus s = capture->connection->default_sink_info(&sink);
    if (s != 0) {
        s = capture->connection->sink(capture->sink, &sink);
    }
    if (s == 0) {
        s = capture->connection->start(*capture, sink);
    }
    capture->started = s == 0;
    return s;
}

OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    Capture *capture = find_registration(r, device, id);
    if (capture == nullptr) {
        return kBadObject;
    }
    stop_capture(*capture);
    return 0;
}

// --- property reads ----------------------------------------------------------

OSStatus read_default_system_output_device(AudioObjectID *out_device) {
    return read_default_sink(out_device);
}

OSStatus read_default_output_device(AudioObjectID *out_device) {
    return read_default_sink(out_device);
}

OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sinks.find(device);
    if (it == r.sinks.end()) {
        return kBadObject;
    }
    *out_uid = it->second;
    return 0;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.taps.find(tap);
    if (it == r.taps.end()) {
        return kBadObject;
    }
    SinkInfo sink;
    if (const OSStatus s = it->second->connection->default_sink_info(&sink); s != 0) {
        return s;
    }
    *out_format = AudioStreamBasicDescription{};
    out_format->mSampleRate = sink.format.rate;
    out_format->mChannelsPerFrame = 1;
    out_format->mBytesPerFrame = sizeof(float);
    out_format->mBytesPerPacket = sizeof(float);
    out_format->mFramesPerPacket = 1;
    out_format->mBitsPerChannel = 32;
    return 0;
}

OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.captures.find(device);
    if (it == r.captures.end()) {
        return kBadObject;
    }
    *out_rate = it->second->rate;
    return 0;
}

} // namespace drel::platform
