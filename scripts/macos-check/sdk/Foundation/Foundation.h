// Foundation and the Objective-C runtime, as far as the library uses them.
#pragma once

#import <CoreFoundation/CoreFoundation.h>

// Declares a small subset of Foundation for Objective-C code to compile against, with no
// implementations. The collection and number factories carry the selectors that the compiler calls
// for @[], @{} and @() literals, and setObject:forKeyedSubscript: serves dict[key] = value, so
// their spelling must stay exact.
typedef signed char BOOL; // x86_64
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#ifndef nil
#define nil ((id)0)
#endif
typedef long NSInteger;
typedef unsigned long NSUInteger;

// Empty protocols suffice for type checking: a class that adopts NSCopying is accepted as a
// dictionary key.
@protocol NSObject
@end
@protocol NSCopying
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
    Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
- (id)copy;
- (id)mutableCopy;
@end

@interface NSString : NSObject <NSCopying>
+ (instancetype)stringWithUTF8String:(const char *)bytes;
// The pointer belongs to the string and must not outlive it; the attribute makes ARC keep the
// string alive while the pointer is in use.
@property(readonly) const char *UTF8String __attribute__((objc_returns_inner_pointer));
@end

@interface NSNumber : NSObject <NSCopying>
+ (NSNumber *)numberWithInt:(int)value;
@end

@interface NSArray<ObjectType> : NSObject <NSCopying>
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)count;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)object;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject <NSCopying>
+ (instancetype)dictionaryWithObjects:(const ObjectType[])objects
                              forKeys:(const KeyType<NSCopying>[])keys
                                count:(NSUInteger)count;
@end

@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary <KeyType, ObjectType>
- (void)setObject:(ObjectType)object forKeyedSubscript:(KeyType<NSCopying>)key;
@end

@interface NSUUID : NSObject <NSCopying>
+ (instancetype)UUID;
- (instancetype)initWithUUIDString:(NSString *)string;
@property(readonly, copy) NSString *UUIDString;
@end

typedef struct {
    // Field order matters to positional initialisers: {14, 2, 0} means 14.2.0.
    NSInteger majorVersion;
    NSInteger minorVersion;
    NSInteger patchVersion;
} NSOperatingSystemVersion;

@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo *processInfo;
- (BOOL)isOperatingSystemAtLeastVersion:(NSOperatingSystemVersion)version;
@end
