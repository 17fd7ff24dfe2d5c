// The platform audio types the library speaks: Core Audio's own on Apple, and
// elsewhere the same layouts declared here so the sample path, the create
// logic and the non-Apple backends share one vocabulary.
#pragma once

#if defined(__APPLE__)
#include <CoreAudio/CoreAudio.h>
#else
#include <cstdint>

using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using Float64 = double;
using OSStatus = std::int32_t;
using AudioObjectID = UInt32;

// One buffer of a buffer list: interleaved channels, a byte size, the data.
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void *mData;
};

// A count followed by that many buffers (declared with one; lists with more
// are allocated larger).
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Time of an IO cycle. The library never reads it; backends fill what they know.
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    UInt32 mFlags;
    UInt32 mReserved;
};

// Stream format, 40 bytes.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp *now,
                                       const AudioBufferList *input_data,
                                       const AudioTimeStamp *input_time,
                                       AudioBufferList *output_data,
                                       const AudioTimeStamp *output_time, void *client_data);
// A registration is identified by a value of the callback's own pointer type.
using AudioDeviceIOProcID = AudioDeviceIOProc;

constexpr OSStatus kAudioHardwareIllegalOperationError = 0x6E6F7065; // 'nope'
#endif
