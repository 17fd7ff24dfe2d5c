// The platform seam on macOS: Core Audio's hardware layer with the process
// taps of macOS 14.2, CATapDescription, and Foundation for UUIDs, strings,
// dictionaries and the autorelease pool. Translation only: every decision
// lives in the shared create and teardown code.
//
// Built with ARC. The process-tap calls and CATapDescription are weakly
// linked (the library loads on macOS 11); os_supports_process_taps() checks
// the running system, and nothing here reaches a tap call without it.
#include "setup/platform.h"

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <CoreAudio/CoreAudio.h>
#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>

// The runtime functions that @autoreleasepool compiles to, usable across a
// constructor and a destructor.
extern "C" void *objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void *pool);

namespace drel::platform {

struct NativeTapDescription {
    CATapDescription *description; // strong, released with the struct
};

namespace {

constexpr AudioObjectPropertyElement kMainElement = 0; // kAudioObjectPropertyElementMain

OSStatus read_property(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 size,
                       void *data) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kMainElement};
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, data);
}

NSString *ns_string(const std::string &s) {
    return [NSString stringWithUTF8String:s.c_str()];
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

bool os_supports_process_taps() {
    const NSOperatingSystemVersion taps{14, 2, 0};
    return [[NSProcessInfo processInfo] isOperatingSystemAtLeastVersion:taps] &&
           &AudioHardwareCreateProcessTap != nullptr;
}

std::string fresh_uuid() {
    return [[[NSUUID UUID] UUIDString] UTF8String];
}

AutoreleaseScope::AutoreleaseScope() : pool_(objc_autoreleasePoolPush()) {}
AutoreleaseScope::~AutoreleaseScope() {
    objc_autoreleasePoolPop(pool_);
}

// The tap calls below run only after os_supports_process_taps() held.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunguarded-availability-new"

NativeTapDescription *make_tap_description(const TapDescription &d) {
    NSMutableArray<NSNumber *> *excluded = [NSMutableArray array];
    for (std::int32_t process : d.excluded_processes) {
        [excluded addObject:@(process)];
    }
    // A missing class (older systems) yields nil, like a failed initialiser.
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
    return new NativeTapDescription{tap};
}

void release_tap_description(NativeTapDescription *description) {
    delete description;
}

OSStatus create_process_tap(NativeTapDescription *description, AudioObjectID *out_tap) {
    return AudioHardwareCreateProcessTap(description->description, out_tap);
}

OSStatus destroy_process_tap(AudioObjectID tap) {
    return AudioHardwareDestroyProcessTap(tap);
}

#pragma clang diagnostic pop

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
            const char *text = [(__bridge NSString *)uid UTF8String];
            *out_uid = std::string(text != nullptr ? text : "");
        }
        CFRelease(uid);
    }
    return status;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    return read_property(tap, kAudioTapPropertyFormat, sizeof *out_format, out_format);
}

OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate) {
    return read_property(device, kAudioDevicePropertyNominalSampleRate, sizeof *out_rate, out_rate);
}

} // namespace drel::platform
