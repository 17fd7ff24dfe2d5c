// The platform seam: every audio-system operation the library calls, and
// nothing else. One backend implements it, chosen at build time:
//   coreaudio/  macOS 14.2+ process taps
//   pulse/      a PulseAudio-protocol server (PulseAudio, PipeWire)
//   wasapi/     Windows loopback capture of the default render endpoint
//   simulated/  an in-process stand-in with fault injection, for tests
// Each lives in its own folder and depends on this header alone.
//
// Contract.
// What the core guarantees:
//  * Every call comes from a caller thread or from a device watch's handler
//    (below), serialised per handle; creates are serialised with each other,
//    but one handle's rebuild (in its handler) may run while another's create
//    or calls do.
//    Nothing here is called on the IO thread.
//  * Ids passed in are ones this backend returned and has not been told to
//    destroy; destroy calls come in reverse order of creation (stop, IO
//    callback registration, aggregate device, tap), each at most once per id.
//  * destroy_process_tap is called only while os_supports_process_taps() holds.
//  * Out-parameters are zero-initialised before the call; the core treats a
//    call as failed when it returns a non-zero status OR leaves the id at zero
//    (null for a registration, nullopt for a UID, not usable for a rate).
// What a backend must do:
//  * Return 0 for success and a non-zero status otherwise; report refusals by
//    the platform as kAudioHardwareIllegalOperationError ('nope') where the
//    platform does, so the core can tell them apart.
//  * Create nothing on failure: a failed create leaves no object behind.
//  * device_stop returns only once the IO callback has stopped being called
//    and will not be called again for that registration; after
//    destroy_io_proc_id the client data is never touched again.
//  * Call the registered IO callback on one thread at a time, never
//    concurrently with itself, only between device_start and device_stop.
//  * Release every temporary it makes inside a call before returning.
//  * Run a device watch's handler on a thread of its own (never the IO
//    thread, never inside a call of this seam), one call at a time; it may
//    fold a burst of changes into one call. close_device_watch returns only
//    once the handler is not running and will not be called again.
//  * A backend whose platform follows the default output by itself opens a
//    watch that never reports.
#pragma once

#include "setup/platform_types.h"

#include <optional>
#include <string>
#include <vector>

namespace drel::platform {

// What the process tap captures. The core asks for a mono mix of every
// process's output, none excluded, still audible, private to this process.
struct TapDescription {
    std::string name;
    std::string uuid; // 36-character text of a fresh UUID
    bool mono_mix_of_all_processes = true;
    std::vector<std::int32_t> excluded_processes;
    bool muted = false;
    bool is_private = true;
};

// One entry of the aggregate device's tap list.
struct SubTap {
    std::string uid; // the tap description's UUID text
    bool drift_compensation = false;
};

// One entry of the aggregate device's sub-device list.
struct SubDevice {
    std::string uid;
};

// The aggregate device that wraps the tap. The two optional entries are
// present only when an output device with a non-empty UID was found.
struct AggregateDescription {
    std::string name;
    std::string uid;
    bool is_private = true;
    bool is_stacked = false;
    bool tap_auto_start = false;
    std::vector<SubTap> taps;
    std::optional<std::string> main_subdevice;        // clock source
    std::optional<std::vector<SubDevice>> subdevices; // the output device
};

// --- objects and calls -----------------------------------------------------

// True when this system can create process taps.
bool os_supports_process_taps();

// The platform's own words for a status this backend returned (the audio
// server's text for its error, say), or null where it has none. Failure
// texts carry them after the status number.
const char *status_name(OSStatus status);

// A fresh random UUID in its 36-character upper-case text form.
std::string fresh_uuid();

// Stands for the object runtime's autorelease pool around create.
class AutoreleaseScope {
  public:
    AutoreleaseScope();
    ~AutoreleaseScope();
    AutoreleaseScope(const AutoreleaseScope &) = delete;
    AutoreleaseScope &operator=(const AutoreleaseScope &) = delete;

  private:
    [[maybe_unused]] void *pool_; // used by the Core Audio backend only
};

// The platform's own form of a tap description, made from ours. Null when
// the platform made none. Released with release_tap_description.
struct NativeTapDescription;
NativeTapDescription *make_tap_description(const TapDescription &description);
void release_tap_description(NativeTapDescription *description);

OSStatus create_process_tap(NativeTapDescription *description, AudioObjectID *out_tap);
OSStatus destroy_process_tap(AudioObjectID tap);

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device);
OSStatus destroy_aggregate_device(AudioObjectID device);

OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void *client_data,
                           AudioDeviceIOProcID *out_id);
OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id);

OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id);

// --- property reads ----------------------------------------------------------

OSStatus read_default_system_output_device(AudioObjectID *out_device);
OSStatus read_default_output_device(AudioObjectID *out_device);
// The device's UID; nullopt stands for a null string.
OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid);
OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format);
OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate);
// How many input streams the device has (a headset's or an interface's
// microphone); 0 for an output-only device.
OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count);

// --- following the output device ---------------------------------------------

// What a device watch reports, as bits of one value.
enum DeviceChange : unsigned {
    // The default output device or the default system output device may be
    // another one now.
    kDefaultDeviceChanged = 1u << 0,
    // The watched device went away or changed its nominal sample rate.
    kWatchedDeviceChanged = 1u << 1,
};

// Called with the watch's client and the changes seen since the last call.
// It may call any operation of this seam but close_device_watch on its own
// watch (which waits for it).
using DeviceChangeHandler = void (*)(void *client, unsigned changes);

// Watches the default output and default system output devices. Calls made
// on one watch are serialised by the core.
struct DeviceWatch;
OSStatus open_device_watch(DeviceChangeHandler handler, void *client, DeviceWatch **out_watch);
// Also watches this device's liveness and nominal rate, in place of the
// device watched before (0: none).
OSStatus watch_device(DeviceWatch *watch, AudioObjectID device);
// Stops watching and frees the watch; never called from its handler.
void close_device_watch(DeviceWatch *watch);

} // namespace drel::platform
