// The process-tap calls. As in the SDK: Objective-C only, available from
// macOS 14.2 (weakly imported when the deployment target is older), and no
// nullability region.
#ifdef __OBJC__
#pragma once

#include <Availability.h>
#include <CoreAudio/CoreAudio.h>

@class CATapDescription;

#ifdef __cplusplus
extern "C" {
#endif

extern OSStatus AudioHardwareCreateProcessTap(CATapDescription *inDescription,
                                              AudioObjectID *outTapID) API_AVAILABLE(macos(14.2))
    API_UNAVAILABLE(ios, watchos, tvos);
extern OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) API_AVAILABLE(macos(14.2))
    API_UNAVAILABLE(ios, watchos, tvos);

#ifdef __cplusplus
}
#endif

#endif // __OBJC__
