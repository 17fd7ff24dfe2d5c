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
// A started capture follows the default endpoint: when the user picks
// another output, or the current one goes away, it goes on from the new one
// at the capture's rate (the audio engine converts), with silence filling the
// time in between and any time Windows sends nothing.
//
// COM runs only on the library's own threads (endpoint.h). Statuses are
// HRESULTs (statuses.h).
#include "setup/platform.h"
#include "setup/wasapi/endpoint.h"
#include "setup/wasapi/statuses.h"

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

using wasapi::status_of;

constexpr OSStatus kBadObject = static_cast<OSStatus>(0x80070006); // E_HANDLE

struct Tap {
    std::string uuid;
    wasapi::EndpointInfo endpoint; // as create found it
};

struct Device {
    std::shared_ptr<Tap> tap;
    AudioObjectID id = 0;
    std::uint32_t rate = 0;
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioDeviceIOProcID registration = nullptr;
    std::unique_ptr<wasapi::CaptureThread>
        capture; // while started; the owning handle's calls alone
};

// The mutex guards the maps and ids only; nobody waits on a capture thread
// while holding it.
struct Registry {
    std::mutex mutex;
    AudioObjectID next_id = 1000;
    std::uintptr_t next_registration = 0x7000;
    std::map<AudioObjectID, std::shared_ptr<Tap>> taps;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices;
    std::map<AudioObjectID, std::string> endpoints; // output device id -> endpoint id
    AudioObjectID last_tap = 0;
};

// Lives as long as the process: a host may destroy its capture from an exit
// handler, after static objects are gone.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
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

// The newest tap's endpoint: what create reads the output device from.
OSStatus read_default_endpoint(AudioObjectID *out_device) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.taps.find(r.last_tap);
    if (it == r.taps.end()) {
        return kBadObject;
    }
    const std::string &endpoint = it->second->endpoint.id;
    for (const auto &[id, name] : r.endpoints) {
        if (name == endpoint) {
            *out_device = id;
            return 0;
        }
    }
    const AudioObjectID id = r.next_id++;
    r.endpoints[id] = endpoint;
    *out_device = id;
    return 0;
}

void stop_device(Device &device) {
    device.capture.reset(); // joins the capture thread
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
    if (const OSStatus s = wasapi::describe_default_endpoint(&tap->endpoint); s != 0) {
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
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return r.taps.erase(tap) == 1 ? 0 : kBadObject;
}

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device) {
    if (description.taps.empty()) {
        return status_of(E_INVALIDARG);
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
    // The only endpoint create can name is the tap's own: the clock
    // sub-device adds nothing on Windows, where the loopback stream runs on
    // its endpoint's clock anyway.
    if (description.main_subdevice && *description.main_subdevice != tap->endpoint.id) {
        return status_of(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    }
    auto device = std::make_shared<Device>();
    device->tap = tap;
    device->rate = tap->endpoint.rate;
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
        return status_of(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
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
    if (d->capture != nullptr) {
        return 0;
    }
    wasapi::Delivery delivery;
    delivery.proc = d->proc;
    delivery.client = d->client;
    delivery.device = d->id;
    delivery.rate = d->rate;
    OSStatus status = 0;
    d->capture = wasapi::CaptureThread::start(delivery, &status);
    return d->capture != nullptr ? 0 : status;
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
    return read_default_endpoint(out_device);
}

OSStatus read_default_output_device(AudioObjectID *out_device) {
    return read_default_endpoint(out_device);
}

OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.endpoints.find(device);
    if (it == r.endpoints.end()) {
        return kBadObject;
    }
    *out_uid = it->second;
    return 0;
}

OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.endpoints.count(device) == 0) {
        return kBadObject;
    }
    // A loopback stream carries what the render endpoint plays; a headset's
    // microphone is a capture endpoint of its own and never part of it.
    *out_count = 0;
    return 0;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    auto t = find_tap(tap);
    if (t == nullptr) {
        return kBadObject;
    }
    *out_format = AudioStreamBasicDescription{};
    out_format->mSampleRate = t->endpoint.rate;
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
