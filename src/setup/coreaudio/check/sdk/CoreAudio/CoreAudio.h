// Core Audio's hardware layer, as far as the library uses it. As in the SDK:
// constants are enums of the type they stand for, and the declarations sit in
// an assume-nonnull region with what may be null marked so.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <stdint.h>

// Gives a capture its vocabulary for talking to the audio hardware: object ids and property
// addresses to ask about devices, a dictionary to describe an aggregate device, and a callback
// that receives the audio. The calls depend on each other in order: create the aggregate device,
// register the callback on it, start it, then stop, unregister and destroy in reverse. The structs
// cross into the system's framework by pointer, so field order and widths are part of the binary
// interface. The AudioToolbox headers take their basic types from here too.
CF_ASSUME_NONNULL_BEGIN

#ifdef __cplusplus
extern "C" {
#endif

// CoreFoundation.h has this typedef as well; repeating it is legal only while both name the same
// type.
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef SInt32 OSStatus;

typedef UInt32 AudioObjectID;
// A plain alias, so the compiler does not notice a stream id passed where a device id belongs.
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Called with the addresses of the properties that changed (possibly more than
// the listener asked for).
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress *inAddresses);

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void *__nullable mData;
} AudioBuffer;

// mBuffers is declared with one element but runs on for mNumberBuffers. Size such a list from the
// offset of mBuffers: with 64-bit pointers two buffers need 8 + 2 * 16 = 40 bytes, while sizeof
// gives 24.
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

// mFlags tells which of the other fields hold valid values; check it before relying on mHostTime
// or mSampleTime.
typedef struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

// CoreAudioBaseTypes.h: the linear PCM format and its flags.
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
CF_ENUM(AudioFormatID){
    kAudioFormatLinearPCM = 'lpcm',
};
// On a little-endian machine kAudioFormatFlagsNativeFloatPacked comes to 1 | 0 | 8 = 9, on a
// big-endian one to 1 | 2 | 8 = 11.
CF_ENUM(AudioFormatFlags) {
    kAudioFormatFlagIsFloat = (1U << 0), kAudioFormatFlagIsBigEndian = (1U << 1),
    kAudioFormatFlagIsSignedInteger = (1U << 2), kAudioFormatFlagIsPacked = (1U << 3),
#if defined(__BIG_ENDIAN__)
    kAudioFormatFlagsNativeEndian = kAudioFormatFlagIsBigEndian,
#else
    kAudioFormatFlagsNativeEndian = 0,
#endif
    kAudioFormatFlagsNativeFloatPacked =
        kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked,
};

// Only handed over by pointer here; the SDK defines its fields.
typedef struct AudioChannelLayout AudioChannelLayout;

// For packed linear PCM the sizes must agree: mono 32-bit float has 4 bytes per frame, 1 frame per
// packet and so 4 bytes per packet. The rate is a Float64, which is why create.cpp rounds and
// range-checks it before use.
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

// Runs on Core Audio's real-time thread, so an implementation must not block. inClientData is the
// pointer given at registration and has to stay valid until the callback can no longer run.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp *inNow,
                                      const AudioBufferList *inInputData,
                                      const AudioTimeStamp *inInputTime,
                                      AudioBufferList *outOutputData,
                                      const AudioTimeStamp *inOutputTime,
                                      void *__nullable inClientData);
// Being the same type as the callback, this lets the function itself compile where an id is
// wanted; pass the id that AudioDeviceCreateIOProcID stored.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

CF_ENUM(int){
    kAudioObjectSystemObject = 1,
};

CF_ENUM(AudioObjectPropertyScope){
    kAudioObjectPropertyScopeGlobal = 0x676C6F62, // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,  // 'inpt'
};

// Each value is its four ASCII characters, first one highest: 'd' 0x64, 'O' 0x4F, 'u' 0x75, 't'
// 0x74. Case counts, and so does the trailing space (0x20) of 'uid '.
CF_ENUM(AudioObjectPropertySelector){
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,       // 'dOut'
    kAudioHardwarePropertyDefaultSystemOutputDevice = 0x734F7574, // 'sOut'
    kAudioDevicePropertyDeviceUID = 0x75696420,                   // 'uid '
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,           // 'nsrt'
    kAudioDevicePropertyStreams = 0x73746D23,                     // 'stm#'
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,               // 'livn'
    kAudioTapPropertyFormat = 0x74666D74,                         // 'tfmt'
};

CF_ENUM(OSStatus){
    // make_tap in create.cpp turns this status into DREL_ERR_ILLEGAL_OPERATION; its other failures
    // become DREL_ERR_FAILED.
    kAudioHardwareIllegalOperationError = 0x6E6F7065, // 'nope'
};

#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
// Same text as the aggregate device's and the subdevice's UID keys: the dictionary it sits in
// decides whose UID is meant.
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"
#define kAudioSubDeviceUIDKey "uid"

// The size is in bytes: 12 bytes of stream ids are 12 / 4 = 3 streams.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress *inAddress,
                                        UInt32 inQualifierDataSize,
                                        const void *__nullable inQualifierData,
                                        UInt32 *outDataSize);
// ioDataSize goes in as the room at outData and comes back as the bytes written. A device UID
// arrives as a CFString that the caller must release.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize,
                                    const void *__nullable inQualifierData, UInt32 *ioDataSize,
                                    void *outData);
// The block is copied and the queue retained until the matching remove; the
// block runs asynchronously on the queue.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                             const AudioObjectPropertyAddress *inAddress,
                                             dispatch_queue_t __nullable inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
// Needs the address, queue and block used for the add; a second block literal with the same body
// does not match.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                const AudioObjectPropertyAddress *inAddress,
                                                dispatch_queue_t __nullable inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription,
                                            AudioObjectID *outDeviceObjectID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceObjectID);
// Registers the callback without starting it; audio flows only after AudioDeviceStart with the id
// stored here.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                   void *__nullable inClientData,
                                   AudioDeviceIOProcID __nullable *outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID __nullable inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID __nullable inProcID);

#ifdef __cplusplus
}
#endif

CF_ASSUME_NONNULL_END
