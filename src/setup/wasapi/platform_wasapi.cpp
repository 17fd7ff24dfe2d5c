// The platform seam on Windows: WASAPI loopback capture of the default render
// endpoint.
//
// How the seam maps:
//   process tap        the default render endpoint (eRender, eConsole) as
//                      create finds it: its id and mix format, read once when
//                      the tap is made
//   output devices     that endpoint (system output and default output are
//                      the same thing here); its UID is the endpoint id
//   tap format rate    the endpoint's mix rate
//   aggregate device   the capture definition: the tap's endpoint and rate,
//                      fixed for the capture's life
//   nominal rate       the capture's rate
//   IO registration    the callback and client data the capture thread feeds
//   start / stop       a capture thread (capture_loop.h) recording the
//                      default endpoint's loopback stream, made and joined
//   device watch       never reports: the capture thread follows the default
//                      endpoint by itself (below)
// A started capture follows the default endpoint: when the user picks
// another output, or the current one goes away, it goes on from the new one
// at the capture's rate (the audio engine converts), with silence filling the
// time in between and any time Windows sends nothing.
//
// COM runs only on the library's own threads (endpoint.h). Statuses are
// HRESULTs (statuses.h).
#include "setup/object_registry.h"
#include "setup/platform.h"
#include "setup/quiet_device_watch.h"
#include "setup/wasapi/endpoint.h"
#include "setup/wasapi/statuses.h"

#include <memory>

namespace drel::platform {
struct NativeTapDescription {
    TapDescription description;
};
} // namespace drel::platform

namespace drel::platform {
namespace {

using wasapi::status_of;

constexpr OSStatus kBadObject = static_cast<OSStatus>(0x80070006); // E_HANDLE

struct Tap {
    std::string uuid;
    wasapi::EndpointInfo endpoint; // as create found it
    const std::string &output_name() const { return endpoint.id; }
};

struct Device {
    std::shared_ptr<Tap> tap;
    AudioObjectID id = 0;
    std::uint32_t rate = 0;
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioDeviceIOProcID registration = nullptr;
    // While started; the owning handle's calls alone touch it.
    std::unique_ptr<wasapi::CaptureThread> capture;
};

using Registry = ObjectRegistry<Tap, Device>;

Registry &registry() {
    return Registry::get();
}

void stop_device(Device &device) {
    device.capture.reset(); // joins the capture thread
}

} // namespace

bool os_supports_process_taps() {
    return true;
}

const char *status_name(OSStatus) {
    return nullptr; // an HRESULT in hexadecimal says it in Microsoft's own terms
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
    if (const OSStatus s = wasapi::describe_default_endpoint(&tap->endpoint); s != 0) {
        return s;
    }
    *out_tap = registry().add_tap(std::move(tap));
    return 0;
}

OSStatus destroy_process_tap(AudioObjectID tap) {
    return registry().remove_tap(tap) != nullptr ? 0 : kBadObject;
}

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device) {
    if (description.taps.empty()) {
        return status_of(E_INVALIDARG);
    }
    auto tap = registry().tap_with_uuid(description.taps[0].uid);
    if (tap == nullptr) {
        return kBadObject;
    }
    // The only endpoint create can name is the tap's own: the clock
    // sub-device adds nothing on Windows, where the loopback stream runs on
    // its endpoint's clock anyway.
    if (description.main_subdevice && *description.main_subdevice != tap->endpoint.id) {
        return status_of(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    }
    auto device = std::make_shared<Device>();
    device->tap = tap;
    device->rate = tap->endpoint.rate;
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
    case Registry::Registered::Taken: return status_of(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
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
    if (d->capture != nullptr) {
        return 0;
    }
    wasapi::Delivery delivery;
    delivery.proc = d->proc;
    delivery.client = d->client;
    delivery.device = d->id;
    delivery.rate = d->rate;
    // The core registers its callback with the handle as its client data.
    delivery.faults = static_cast<drel_context *>(d->client);
    OSStatus status = 0;
    d->capture = wasapi::CaptureThread::start(delivery, &status);
    return d->capture != nullptr ? 0 : status;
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

OSStatus read_default_system_output_device(AudioObjectID *out_device) {
    return registry().newest_output(out_device) ? 0 : kBadObject;
}

OSStatus read_default_output_device(AudioObjectID *out_device) {
    return registry().newest_output(out_device) ? 0 : kBadObject;
}

OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid) {
    std::string id;
    if (!registry().output_name(device, &id)) {
        return kBadObject;
    }
    *out_uid = std::move(id);
    return 0;
}

OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count) {
    if (!registry().output_name(device, nullptr)) {
        return kBadObject;
    }
    // A loopback stream carries what the render endpoint plays; a headset's
    // microphone is a capture endpoint of its own and never part of it.
    *out_count = 0;
    return 0;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    auto t = registry().find_tap(tap);
    if (t == nullptr) {
        return kBadObject;
    }
    *out_format = mono_float32(t->endpoint.rate);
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
