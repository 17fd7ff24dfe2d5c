// CoreFoundation, as far as the library uses it, with the SDK's own
// availability macros (<os/availability.h>, <Availability.h>) and its
// typed enums and nullability regions.
#pragma once

#include <Availability.h>
#include <os/availability.h>
#include <stdint.h>

// CF_ENUM(type) and CF_ENUM(type, name): enums with a fixed underlying type.
#define DREL_CF_ENUM_PICK(_1, _2, which, ...) which
#define DREL_CF_ANON_ENUM(_type) enum : _type
#define DREL_CF_NAMED_ENUM(_type, _name)                                                           \
    enum _name : _type;                                                                            \
    typedef enum _name _name;                                                                      \
    enum _name : _type
#define CF_ENUM(...)                                                                               \
    DREL_CF_ENUM_PICK(__VA_ARGS__, DREL_CF_NAMED_ENUM, DREL_CF_ANON_ENUM, )(__VA_ARGS__)
// CF_OPTIONS(type, name): a bit-set enum with a fixed underlying type.
#define CF_OPTIONS(_type, _name) DREL_CF_NAMED_ENUM(_type, _name)
#define CF_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define CF_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define CF_EXPORT extern

CF_ASSUME_NONNULL_BEGIN

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8; // MacTypes.h
typedef signed long CFIndex;
typedef const void *CFTypeRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __CFBoolean *CFBooleanRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFURL *CFURLRef;

CF_EXPORT const CFBooleanRef kCFBooleanTrue;
CF_EXPORT const CFBooleanRef kCFBooleanFalse;

CF_EXPORT void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif

CF_ASSUME_NONNULL_END

// CFURL.h declares this outside any nullability region, unannotated.
#ifdef __cplusplus
extern "C" {
#endif
CF_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator,
                                                           const UInt8 *buffer, CFIndex bufLen,
                                                           Boolean isDirectory);
#ifdef __cplusplus
}
#endif
