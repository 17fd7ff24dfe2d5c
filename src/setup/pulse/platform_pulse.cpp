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
//   device watch       never reports: a started capture follows the default
//                      sink by itself (server_link)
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
//
// After fork() the child's calls on captures made before it answer at once
// and never touch the parent's connection: start fails with PA_ERR_FORKED
// ("Client forked"), stop does nothing, destroy forgets the capture without
// closing the connection (whose objects stay allocated, untouched). A create
// in a child of a process that connected fails at once the same way.
#include "setup/object_registry.h"
#include "setup/platform.h"
#include "setup/pulse/fork_generation.h"
#include "setup/pulse/server_link.h"
#include "setup/quiet_device_watch.h"

#include <pulse/def.h>

#include <memory>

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
    const std::string &output_name() const { return default_sink.name; }
    // Made by a process this one was forked from (a fork child makes none):
    // its connection is not ours.
    bool inherited() const { return pulse::fork_generation() != 0; }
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

using Registry = ObjectRegistry<Tap, Device>;

Registry &registry() {
    return Registry::get();
}

Clock::time_point deadline() {
    return Clock::now() + kCallTimeout;
}

void stop_device(Device &device) {
    if (device.started) {
        if (!device.tap->inherited()) {
            device.tap->link->stop(deadline());
        }
        device.started = false;
    }
}

} // namespace

bool os_supports_process_taps() {
    return true;
}

const char *status_name(OSStatus status) {
    return pulse::status_text(status);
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
    if (pulse::fork_generation() != 0) {
        return pulse::status_of(PA_ERR_FORKED); // libpulse would refuse it, later
    }
    auto tap = std::make_shared<Tap>();
    tap->uuid = description->description.uuid;
    OSStatus status = 0;
    tap->link = pulse::ServerLink::open(description->description.name, deadline(), &status,
                                        &tap->default_sink);
    if (tap->link == nullptr) {
        return status;
    }
    *out_tap = registry().add_tap(std::move(tap));
    return 0;
}

OSStatus destroy_process_tap(AudioObjectID tap) {
    auto gone = registry().remove_tap(tap);
    if (gone == nullptr) {
        return kBadObject;
    }
    if (gone->inherited()) {
        // A fork child's inherited connection is kept, never closed nor freed:
        // either would run libpulse on objects the parent's thread owns.
        registry().keep_forever(std::move(gone->link));
        return 0;
    }
    gone->link->close(deadline());
    return 0;
}

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device) {
    if (description.taps.empty()) {
        return pulse::status_of(PA_ERR_INVALID);
    }
    auto tap = registry().tap_with_uuid(description.taps[0].uid);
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
    *out_device = registry().add_device(std::move(device));
    return 0;
}

OSStatus destroy_aggregate_device(AudioObjectID device) {
    auto gone = registry().remove_device(device);
    if (gone == nullptr) {
        return kBadObject;
    }
    stop_device(*gone);
    return 0;
}

OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void *client_data,
                           AudioDeviceIOProcID *out_id) {
    switch (registry().add_registration(device, proc, client_data, out_id)) {
    case Registry::Registered::Ok: return 0;
    case Registry::Registered::Taken: return pulse::status_of(PA_ERR_EXIST);
    case Registry::Registered::NoDevice: break;
    }
    return kBadObject;
}

OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
    auto d = registry().find_registration(device, id);
    if (d == nullptr) {
        return kBadObject;
    }
    stop_device(*d);
    registry().remove_registration(*d);
    return 0;
}

OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) {
    auto d = registry().find_registration(device, id);
    if (d == nullptr) {
        return kBadObject;
    }
    // A fork child's copy may say started (the fork came in the middle of a
    // start): it is not, there.
    if (d->tap->inherited()) {
        return pulse::status_of(PA_ERR_FORKED);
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
    auto d = registry().find_registration(device, id);
    if (d == nullptr) {
        return kBadObject;
    }
    stop_device(*d);
    return 0;
}

// --- property reads ----------------------------------------------------------

// The newest tap's default sink: what create reads the output device from.
OSStatus read_default_system_output_device(AudioObjectID *out_device) {
    return registry().newest_output(out_device) ? 0 : kBadObject;
}

OSStatus read_default_output_device(AudioObjectID *out_device) {
    return registry().newest_output(out_device) ? 0 : kBadObject;
}

OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid) {
    std::string sink;
    if (!registry().output_name(device, &sink)) {
        return kBadObject;
    }
    *out_uid = std::move(sink);
    return 0;
}

OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count) {
    if (!registry().output_name(device, nullptr)) {
        return kBadObject;
    }
    *out_count = 0; // a sink's monitor carries what plays, never a microphone
    return 0;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    auto t = registry().find_tap(tap);
    if (t == nullptr) {
        return kBadObject;
    }
    *out_format = mono_float32(t->default_sink.rate);
    return 0;
}

OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate) {
    auto d = registry().find_device(device);
    if (d == nullptr) {
        return kBadObject;
    }
    *out_rate = d->rate;
    return 0;
}

} // namespace drel::platform
