/*
 * Stands in, for the link check only, for the one piece of compiler-rt's
 * builtins archive (libclang_rt.osx.a) that the library needs: the helper
 * that @available compiles to. Xcode's clang links that archive into every
 * binary by itself; Debian ships no Darwin build of it. Like the archive's
 * own, the symbol is hidden, so it never shows among the dylib's exports.
 * The check never runs the dylib, so the answer given here is never used.
 */
#include <stdint.h>

__attribute__((visibility("hidden"))) int32_t
__isPlatformVersionAtLeast(uint32_t platform, uint32_t major, uint32_t minor, uint32_t subminor) {
    (void)platform;
    (void)major;
    (void)minor;
    (void)subminor;
    return 0;
}
