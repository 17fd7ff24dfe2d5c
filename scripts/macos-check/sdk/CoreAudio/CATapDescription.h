// The tap description class, weakly imported: nil on systems without it.
#pragma once

#import <Foundation/Foundation.h>

// Declares the tap description's initialisers and properties, with its mute behaviour as an
// NSInteger and named constants.
typedef NSInteger CATapMuteBehavior;
enum {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

__attribute__((weak_import))
@interface CATapDescription : NSObject
- (instancetype)initMonoGlobalTapButExcludeProcesses:(NSArray<NSNumber *> *)processes;
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber *> *)processes;
@property(copy) NSString *name;
@property(copy) NSUUID *UUID;
@property(getter=isPrivate, setter=setPrivate:) BOOL privateTap;
// The getter is called isMuted but returns one of the three constants, so nonzero covers both
// muted modes.
@property(getter=isMuted, setter=setMuteBehavior:) CATapMuteBehavior muteBehavior;
@end
