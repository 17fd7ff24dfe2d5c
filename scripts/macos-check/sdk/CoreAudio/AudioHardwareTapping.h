// The process-tap calls of macOS 14.2, weakly imported: null on older systems.
#pragma once

#include <CoreAudio/CoreAudio.h>

@class CATapDescription;

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((weak_import)) OSStatus AudioHardwareCreateProcessTap(CATapDescription *inDescription,
                                                                    AudioObjectID *outTapID);
__attribute__((weak_import)) OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

#ifdef __cplusplus
}
#endif
