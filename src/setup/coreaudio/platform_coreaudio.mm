// The platform seam on macOS: Core Audio's hardware layer with the process
// taps of macOS 14.2, CATapDescription, and Foundation for UUIDs, strings,
// dictionaries and the autorelease pool. Translation only: every decision
// lives in the shared create and teardown code.
//
// Device watches: property listener blocks on a serial dispatch queue of the
// watch's own, so the handler never runs on the HAL's notification thread or
// the IO thread, and never twice at once.
//
// Built with ARC. The process-tap calls (macOS 14.2) and CATapDescription
// (12.0) are weakly linked, so the library loads on macOS 11; every use of
// them sits under @available(macOS 14.2, *), as the SDK's availability
// markings require.
#include "setup/platform.h"

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <CoreAudio/CoreAudio.h>
#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <memory>
#include <new>

// The runtime functions that @autoreleasepool compiles to, usable across a
// constructor and a destructor.
extern "C" void *objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void *pool);

namespace drel::platform {

struct NativeTapDescription {
    // A CATapDescription, strong, released with the struct. Typed as id so
    // that only code under an availability check names the class.
    id description;
};

namespace {

// kAudioObjectPropertyElementMain, whose name the SDK marks macOS 12.0+.
constexpr AudioObjectPropertyElement kMainElement = 0;
// kAudioHardwareUnsupportedOperationError: what a tap call answers on a
// system without taps (never reached: the core checks the system first).
constexpr OSStatus kUnsupportedOperation = 0x756E6F70; // 'unop'

OSStatus read_property(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 size,
                       void *data) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kMainElement};
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, data);
}

// Never nil (stringWithUTF8String: is, for bytes that are not UTF-8): a nil
// value would make the dictionary literals below throw.
NSString *ns_string(const std::string &s) {
    NSString *text = [NSString stringWithUTF8String:s.c_str()];
    return text != nil ? text : @"";
}

std::string std_string(NSString *text) {
    const char *bytes = text.UTF8String; // nullable
    return bytes != nullptr ? std::string(bytes) : std::string();
}

NSDictionary *sub_tap(const SubTap &tap) {
    return @{
        @kAudioSubTapUIDKey : ns_string(tap.uid),
        @kAudioSubTapDriftCompensationKey :
            (__bridge id)(tap.drift_compensation ? kCFBooleanTrue : kCFBooleanFalse),
    };
}

id cf_bool(bool value) {
    return (__bridge id)(value ? kCFBooleanTrue : kCFBooleanFalse);
}

} // namespace

const char *status_name(OSStatus) {
    return nullptr; // Core Audio's statuses are four-character codes, read as numbers
}

bool os_supports_process_taps() {
    if (@available(macOS 14.2, *)) {
        return &AudioHardwareCreateProcessTap != nullptr; // weak: present on 14.2+
    }
    return false;
}

std::string fresh_uuid() {
    return std_string([[NSUUID UUID] UUIDString]);
}

AutoreleaseScope::AutoreleaseScope() : pool_(objc_autoreleasePoolPush()) {}
AutoreleaseScope::~AutoreleaseScope() {
    objc_autoreleasePoolPop(pool_);
}

namespace {

// The platform's description of the tap; only called where taps exist.
API_AVAILABLE(macos(14.2))
NativeTapDescription *make_native_tap_description(const TapDescription &d) {
    NSMutableArray<NSNumber *> *excluded = [NSMutableArray array];
    for (std::int32_t process : d.excluded_processes) {
        [excluded addObject:@(process)];
    }
    CATapDescription *tap =
        d.mono_mix_of_all_processes
            ? [[CATapDescription alloc] initMonoGlobalTapButExcludeProcesses:excluded]
            : [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:excluded];
    if (tap == nil) {
        return nullptr;
    }
    NSUUID *uuid = [[NSUUID alloc] initWithUUIDString:ns_string(d.uuid)];
    if (uuid == nil) {
        return nullptr;
    }
    [tap setName:ns_string(d.name)];
    [tap setUUID:uuid];
    [tap setMuteBehavior:d.muted ? CATapMuted : CATapUnmuted];
    [tap setPrivate:d.is_private];
    return new (std::nothrow) NativeTapDescription{tap};
}

} // namespace

NativeTapDescription *make_tap_description(const TapDescription &d) {
    if (@available(macOS 14.2, *)) {
        return make_native_tap_description(d);
    }
    return nullptr;
}

void release_tap_description(NativeTapDescription *description) {
    delete description;
}

OSStatus create_process_tap(NativeTapDescription *description, AudioObjectID *out_tap) {
    if (@available(macOS 14.2, *)) {
        return AudioHardwareCreateProcessTap((CATapDescription *)description->description, out_tap);
    }
    return kUnsupportedOperation;
}

OSStatus destroy_process_tap(AudioObjectID tap) {
    if (@available(macOS 14.2, *)) {
        return AudioHardwareDestroyProcessTap(tap);
    }
    return kUnsupportedOperation;
}

OSStatus create_aggregate_device(const AggregateDescription &d, AudioObjectID *out_device) {
    NSMutableArray *taps = [NSMutableArray array];
    for (const SubTap &tap : d.taps) {
        [taps addObject:sub_tap(tap)];
    }
    NSMutableDictionary *description = [@{
        @kAudioAggregateDeviceNameKey : ns_string(d.name),
        @kAudioAggregateDeviceUIDKey : ns_string(d.uid),
        @kAudioAggregateDeviceIsPrivateKey : cf_bool(d.is_private),
        @kAudioAggregateDeviceIsStackedKey : cf_bool(d.is_stacked),
        @kAudioAggregateDeviceTapAutoStartKey : cf_bool(d.tap_auto_start),
        @kAudioAggregateDeviceTapListKey : taps,
    } mutableCopy];
    if (d.main_subdevice) {
        description[@kAudioAggregateDeviceMainSubDeviceKey] = ns_string(*d.main_subdevice);
    }
    if (d.subdevices) {
        NSMutableArray *subdevices = [NSMutableArray array];
        for (const SubDevice &sub : *d.subdevices) {
            [subdevices addObject:@{@kAudioSubDeviceUIDKey : ns_string(sub.uid)}];
        }
        description[@kAudioAggregateDeviceSubDeviceListKey] = subdevices;
    }
    return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)description, out_device);
}

OSStatus destroy_aggregate_device(AudioObjectID device) {
    return AudioHardwareDestroyAggregateDevice(device);
}

OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void *client_data,
                           AudioDeviceIOProcID *out_id) {
    return AudioDeviceCreateIOProcID(device, proc, client_data, out_id);
}

OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
    return AudioDeviceDestroyIOProcID(device, id);
}

OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) {
    return AudioDeviceStart(device, id);
}

OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
    return AudioDeviceStop(device, id);
}

OSStatus read_default_system_output_device(AudioObjectID *out_device) {
    return read_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice,
                         sizeof *out_device, out_device);
}

OSStatus read_default_output_device(AudioObjectID *out_device) {
    return read_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         sizeof *out_device, out_device);
}

OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid) {
    CFStringRef uid = nullptr; // handed over to us: released here
    const OSStatus status = read_property(device, kAudioDevicePropertyDeviceUID, sizeof uid, &uid);
    if (uid != nullptr) {
        if (status == 0) {
            *out_uid = std_string((__bridge NSString *)uid);
        }
        CFRelease(uid);
    }
    return status;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    return read_property(tap, kAudioTapPropertyFormat, sizeof *out_format, out_format);
}

OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams,
                                             kAudioObjectPropertyScopeInput, kMainElement};
    UInt32 size = 0;
    const OSStatus status = AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
    if (status == 0) {
        *out_count = size / sizeof(AudioStreamID);
    }
    return status;
}

OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate) {
    return read_property(device, kAudioDevicePropertyNominalSampleRate, sizeof *out_rate, out_rate);
}

// --- device watches ------------------------------------------------------------

namespace {

constexpr AudioObjectPropertyAddress kDefaultOutputAddress{
    kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kMainElement};
constexpr AudioObjectPropertyAddress kSystemOutputAddress{
    kAudioHardwarePropertyDefaultSystemOutputDevice, kAudioObjectPropertyScopeGlobal, kMainElement};
constexpr AudioObjectPropertyAddress kIsAliveAddress{kAudioDevicePropertyDeviceIsAlive,
                                                     kAudioObjectPropertyScopeGlobal, kMainElement};
constexpr AudioObjectPropertyAddress kNominalRateAddress{
    kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kMainElement};

// A device switch, a Bluetooth profile change or an unplug comes as a run of
// notices over some tens of milliseconds: the handler hears of them together,
// this long after the first.
constexpr int64_t kSettleNanoseconds = 100 * NSEC_PER_MSEC;

// Touched only on the watch's queue, and kept alive by every block that may
// still run there (a settle timer outlives the watch when it closes).
struct WatchState {
    DeviceChangeHandler handler;
    void *client;
    unsigned pending = 0;   // changes seen since the handler last ran
    bool scheduled = false; // a settle timer is due
    bool closed = false;
};

// The block Core Audio runs on the queue for each notice.
AudioObjectPropertyListenerBlock make_listener(dispatch_queue_t queue,
                                               std::shared_ptr<WatchState> state, unsigned change) {
    return ^(UInt32, const AudioObjectPropertyAddress *) {
      state->pending |= change;
      if (state->scheduled) {
          return;
      }
      state->scheduled = true;
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kSettleNanoseconds), queue, ^{
        state->scheduled = false;
        const unsigned changes = state->pending;
        state->pending = 0;
        if (!state->closed && changes != 0) {
            state->handler(state->client, changes);
        }
      });
    };
}

} // namespace

struct DeviceWatch {
    dispatch_queue_t queue;
    std::shared_ptr<WatchState> state;
    AudioObjectPropertyListenerBlock defaults_listener;
    AudioObjectPropertyListenerBlock device_listener;
    AudioObjectID device = 0; // 0: none watched
};

namespace {

void unwatch_device(DeviceWatch &w) {
    if (w.device != 0) {
        AudioObjectRemovePropertyListenerBlock(w.device, &kIsAliveAddress, w.queue,
                                               w.device_listener);
        AudioObjectRemovePropertyListenerBlock(w.device, &kNominalRateAddress, w.queue,
                                               w.device_listener);
        w.device = 0;
    }
}

} // namespace

OSStatus open_device_watch(DeviceChangeHandler handler, void *client, DeviceWatch **out_watch) {
    auto watch = std::make_unique<DeviceWatch>();
    watch->queue = dispatch_queue_create("drel.device-watch", DISPATCH_QUEUE_SERIAL);
    watch->state = std::make_shared<WatchState>();
    watch->state->handler = handler;
    watch->state->client = client;
    watch->defaults_listener = make_listener(watch->queue, watch->state, kDefaultDeviceChanged);
    watch->device_listener = make_listener(watch->queue, watch->state, kWatchedDeviceChanged);
    OSStatus status = AudioObjectAddPropertyListenerBlock(
        kAudioObjectSystemObject, &kDefaultOutputAddress, watch->queue, watch->defaults_listener);
    if (status != 0) {
        return status;
    }
    status = AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kSystemOutputAddress,
                                                 watch->queue, watch->defaults_listener);
    if (status != 0) {
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress,
                                               watch->queue, watch->defaults_listener);
        return status;
    }
    *out_watch = watch.release();
    return 0;
}

OSStatus watch_device(DeviceWatch *watch, AudioObjectID device) {
    unwatch_device(*watch);
    if (device == 0) {
        return 0;
    }
    OSStatus status = AudioObjectAddPropertyListenerBlock(device, &kIsAliveAddress, watch->queue,
                                                          watch->device_listener);
    if (status != 0) {
        return status;
    }
    status = AudioObjectAddPropertyListenerBlock(device, &kNominalRateAddress, watch->queue,
                                                 watch->device_listener);
    if (status != 0) {
        AudioObjectRemovePropertyListenerBlock(device, &kIsAliveAddress, watch->queue,
                                               watch->device_listener);
        return status;
    }
    watch->device = device;
    return 0;
}

void close_device_watch(DeviceWatch *watch) {
    unwatch_device(*watch);
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress,
                                           watch->queue, watch->defaults_listener);
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kSystemOutputAddress,
                                           watch->queue, watch->defaults_listener);
    // Removing a listener does not recall a block already queued: this one
    // runs after them, and after a handler that is running now.
    std::shared_ptr<WatchState> state = watch->state;
    dispatch_sync(watch->queue, ^{
      state->closed = true;
    });
    delete watch;
}

} // namespace drel::platform
