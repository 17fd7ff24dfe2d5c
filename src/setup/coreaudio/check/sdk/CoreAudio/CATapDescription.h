// The tap description class. As in the SDK: Objective-C only, an
// assume-nonnull region, the class available from macOS 12.0 and its mute
// enum from 13.0, atomic properties.
#ifdef __OBJC__
#pragma once

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
} API_AVAILABLE(macos(13.0), ios(16.0));

API_AVAILABLE(macos(12.0), ios(15.0))
@interface CATapDescription : NSObject
- (instancetype)init;
- (instancetype)initStereoGlobalTapButExcludeProcesses:
    (NSArray<NSNumber *> *)processesObjectIDsToExcludeFromTap NS_REFINED_FOR_SWIFT;
- (instancetype)initMonoGlobalTapButExcludeProcesses:
    (NSArray<NSNumber *> *)processesObjectIDsToExcludeFromTap NS_REFINED_FOR_SWIFT;
@property(atomic, copy) NSString *name;
@property(atomic, copy) NSUUID *UUID;
@property(atomic, readwrite, getter=isPrivate, setter=setPrivate:) BOOL privateTap;
@property(atomic, readwrite, getter=isMuted) CATapMuteBehavior muteBehavior;
@end

NS_ASSUME_NONNULL_END

#endif // __OBJC__
