// The platform seam on a PulseAudio-protocol server (PulseAudio itself, or
// PipeWire's pipewire-pulse), through the asynchronous libpulse API.
//
// How the seam maps:
//   process tap        a connection to the server (a ServerLink: its own
//                      thread), which describes the default sink once, when
//                      it connects
//   output devices     that default sink (system output and default output
//                      are the same thing here); its UID is the sink name
//   tap format rate    that sink's rate
//   aggregate device   the capture definition: the main sub-device's sink,
//                      or the default sink without one, and its rate, fixed
//                      for the capture's life
//   nominal rate       the capture's rate
//   IO registration    the callback and client data the record stream feeds
//   start / stop       record / stop recording the default sink's monitor
// Create reads the server once (when the tap connects): every rate and name
// it asks for afterwards comes from that one description, so the rate create
// reports is the rate the capture records at, even when the default sink
// changes while create runs.
//
// The record stream takes the sink's own channels, interleaved, at the
// capture's rate, and the library's downmix averages them: PulseAudio's own
// mono remix averages but PipeWire's sums (a stereo sink comes out 3 dB
// louder), so mixing ourselves gives the same, exactly defined result on both.
//
// Every call waits on the server at most once, for at most kCallTimeout, and
// never while holding a lock that another capture's calls take.
//
// Statuses: 0 on success; a server error e becomes 'pa' << 16 | e
// (0x7061xxxx, pa_strerror(e) names it), except that a refused access
// (PA_ERR_ACCESS) becomes 'nope', the platform's "illegal operation".
#include "setup/platform.h"
#include "setup/pulse/server_link.h"

#include <pulse/def.h>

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

using pulse::Clock;
using pulse::kCallTimeout;

constexpr OSStatus kBadObject = 0x216F626A; // '!obj'

struct Tap {
    std::shared_ptr<pulse::ServerLink> link;
    std::string uuid;
    pulse::SinkInfo default_sink; // as the server described it on connecting
};

struct Device {
    std::shared_ptr<Tap> tap;
    AudioObjectID id = 0;
    std::uint32_t rate = 0;
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioDeviceIOProcID registration = nullptr;
    bool started = false; // the owning handle's calls alone touch this
};

// The mutex guards the maps and ids only; nobody waits on the server while
// holding it.
struct Registry {
    std::mutex mutex;
    AudioObjectID next_id = 1000;
    std::uintptr_t next_registration = 0x7000;
    std::map<AudioObjectID, std::shared_ptr<Tap>> taps;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices;
    std::map<AudioObjectID, std::string> sinks; // output device id -> sink name
    AudioObjectID last_tap = 0;
};

// Lives as long as the process: captures' threads may still deliver while
// the exit handlers run, and a host may destroy its capture from one of them.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

Clock::time_point deadline() {
    return Clock::now() + kCallTimeout;
}

std::shared_ptr<Tap> find_tap(AudioObjectID id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.taps.find(id);
    return it == r.taps.end() ? nullptr : it->second;
}

std::shared_ptr<Device> find_device(AudioObjectID id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.devices.find(id);
    return it == r.devices.end() ? nullptr : it->second;
}

std::shared_ptr<Device> find_registration(AudioObjectID device, AudioDeviceIOProcID id) {
    auto d = find_device(device);
    return d != nullptr && id != nullptr && d->registration == id ? d : nullptr;
}

// The newest tap's default sink: what create reads the output device from.
OSStatus read_default_sink(AudioObjectID *out_device) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.taps.find(r.last_tap);
    if (it == r.taps.end()) {
        return kBadObject;
    }
    const std::string &sink = it->second->default_sink.name;
    for (const auto &[id, name] : r.sinks) {
        if (name == sink) {
            *out_device = id;
            return 0;
        }
    }
    const AudioObjectID id = r.next_id++;
    r.sinks[id] = sink;
    *out_device = id;
    return 0;
}

void stop_device(Device &device) {
    if (device.started) {
        device.tap->link->stop(deadline());
        device.started = false;
    }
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
    auto tap = std::make_shared<Tap>();
    tap->uuid = description->description.uuid;
    OSStatus status = 0;
    tap->link = pulse::ServerLink::open(description->description.name, deadline(), &status,
                                        &tap->default_sink);
    if (tap->link == nullptr) {
        return status;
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
    std::shared_ptr<Tap> gone;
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
    gone->link->close(deadline());
    return 0;
}

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device) {
    if (description.taps.empty()) {
        return pulse::status_of(PA_ERR_INVALID);
    }
    std::shared_ptr<Tap> tap;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto &[id, t] : r.taps) {
            if (t->uuid == description.taps[0].uid) {
                tap = t;
            }
        }
    }
    if (tap == nullptr) {
        return kBadObject;
    }
    // The sink create found is the one the tap described; another one named
    // by the caller is asked for.
    pulse::SinkInfo sink = tap->default_sink;
    if (description.main_subdevice && *description.main_subdevice != sink.name) {
        if (const OSStatus s = tap->link->describe(*description.main_subdevice, deadline(), &sink);
            s != 0) {
            return s;
        }
    }
    auto device = std::make_shared<Device>();
    device->tap = tap;
    device->rate = sink.rate;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    device->id = r.next_id++;
    *out_device = device->id;
    r.devices[device->id] = std::move(device);
    return 0;
}

OSStatus destroy_aggregate_device(AudioObjectID device) {
    std::shared_ptr<Device> gone;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.devices.find(device);
        if (it == r.devices.end()) {
            return kBadObject;
        }
        gone = std::move(it->second);
        r.devices.erase(it);
    }
    stop_device(*gone);
    return 0;
}

OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void *client_data,
                           AudioDeviceIOProcID *out_id) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.devices.find(device);
    if (it == r.devices.end()) {
        return kBadObject;
    }
    Device &d = *it->second;
    if (d.registration != nullptr) {
        return pulse::status_of(PA_ERR_EXIST);
    }
    d.proc = proc;
    d.client = client_data;
    d.registration = reinterpret_cast<AudioDeviceIOProcID>(r.next_registration++);
    *out_id = d.registration;
    return 0;
}

OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
    auto d = find_registration(device, id);
    if (d == nullptr) {
        return kBadObject;
    }
    stop_device(*d);
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    d->registration = nullptr;
    d->proc = nullptr;
    d->client = nullptr;
    return 0;
}

OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) {
    auto d = find_registration(device, id);
    if (d == nullptr) {
        return kBadObject;
    }
    if (d->started) {
        return 0;
    }
    pulse::Delivery delivery;
    delivery.proc = d->proc;
    delivery.client = d->client;
    delivery.device = d->id;
    delivery.rate = d->rate;
    const OSStatus s = d->tap->link->start(delivery, deadline());
    d->started = s == 0;
    return s;
}

OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
    auto d = find_registration(device, id);
    if (d == nullptr) {
        return kBadObject;
    }
    stop_device(*d);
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

OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.sinks.count(device) == 0) {
        return kBadObject;
    }
    *out_count = 0; // a sink's monitor carries what plays, never a microphone
    return 0;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    auto t = find_tap(tap);
    if (t == nullptr) {
        return kBadObject;
    }
    *out_format = AudioStreamBasicDescription{};
    out_format->mSampleRate = t->default_sink.rate;
    out_format->mChannelsPerFrame = 1;
    out_format->mBytesPerFrame = sizeof(float);
    out_format->mBytesPerPacket = sizeof(float);
    out_format->mFramesPerPacket = 1;
    out_format->mBitsPerChannel = 32;
    return 0;
}

OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate) {
    auto d = find_device(device);
    if (d == nullptr) {
        return kBadObject;
    }
    *out_rate = d->rate;
    return 0;
}

} // namespace drel::platform
