// ExtendedAudioFile.h: opening, creating, reading and writing audio files
// with conversion to and from a client format, as the SDK declares them.
#pragma once

#include <AudioToolbox/AudioFile.h>
#include <CoreAudio/CoreAudio.h>

// Takes an audio file through its life as C calls: open or create yields a handle, properties
// choose the client format, read or write moves frames through an AudioBufferList, and dispose
// ends the handle. Each call reports by OSStatus, so the handle and the data come back through
// pointer arguments. A client format has to be set before the first transfer that relies on
// conversion.
CF_ASSUME_NONNULL_BEGIN

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpaqueExtAudioFile *ExtAudioFileRef;
typedef UInt32 ExtAudioFilePropertyID;
CF_ENUM(ExtAudioFilePropertyID){
    // Four characters pack into the UInt32 with the first one highest: 'ffmt' is 0x66666D74.
    kExtAudioFileProperty_FileDataFormat = 'ffmt',
    kExtAudioFileProperty_ClientDataFormat = 'cfmt',
    kExtAudioFileProperty_FileLengthFrames = '#frm',
};

// The pointer argument must not be null, but the handle stored through it may be, so test the
// status before using it.
extern OSStatus ExtAudioFileOpenURL(CFURLRef inURL,
                                    ExtAudioFileRef __nullable *__nonnull outExtAudioFile)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

extern OSStatus ExtAudioFileCreateWithURL(CFURLRef inURL, AudioFileTypeID inFileType,
                                          const AudioStreamBasicDescription *inStreamDesc,
                                          const AudioChannelLayout *__nullable inChannelLayout,
                                          UInt32 inFlags,
                                          ExtAudioFileRef __nullable *__nonnull outExtAudioFile)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

extern OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

// ioNumberFrames is both request and result: set it again before each call, or one short read
// shrinks the next request. Zero frames with status 0 means the end of the file.
extern OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32 *ioNumberFrames,
                                 AudioBufferList *ioData)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

extern OSStatus ExtAudioFileWrite(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames,
                                  const AudioBufferList *ioData)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

extern OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile,
                                        ExtAudioFilePropertyID inPropertyID,
                                        UInt32 *ioPropertyDataSize, void *outPropertyData)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

extern OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile,
                                        ExtAudioFilePropertyID inPropertyID,
                                        UInt32 inPropertyDataSize, const void *inPropertyData)
    API_AVAILABLE(macos(10.5), ios(2.1), watchos(2.0), tvos(9.0));

#ifdef __cplusplus
}
#endif

CF_ASSUME_NONNULL_END
