#include "interface/context.h"

#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
#endif
#include <cstring>
#include <type_traits>

static_assert(std::is_trivial_v<drel_context>, "the handle must be valid as zeroed memory");

namespace drel {

drel_context *context_new() noexcept {
    // aligned_alloc keeps the ring and the two indices on their own cache lines;
    // the size is a multiple of the alignment because the type is aligned to it.
#if defined(_WIN32)
    // Windows' C runtime has no aligned_alloc (free cannot release such memory there).
    void *mem = _aligned_malloc(sizeof(drel_context), alignof(drel_context));
#else
    void *mem = std::aligned_alloc(alignof(drel_context), sizeof(drel_context));
#endif
    if (mem == nullptr) {
        return nullptr;
    }
    std::memset(mem, 0, sizeof(drel_context));
    return static_cast<drel_context *>(mem);
}

void context_free(drel_context *ctx) noexcept {
#if defined(_WIN32)
    _aligned_free(ctx);
#else
    std::free(ctx);
#endif
}

} // namespace drel
