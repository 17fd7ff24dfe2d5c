#include "interface/context.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivial_v<drel_context>, "the handle must be valid as zeroed memory");

namespace drel {

drel_context *context_new() noexcept {
    // aligned_alloc keeps the ring and the two indices on their own cache lines;
    // the size is a multiple of the alignment because the type is aligned to it.
    void *mem = std::aligned_alloc(alignof(drel_context), sizeof(drel_context));
    if (mem == nullptr) {
        return nullptr;
    }
    std::memset(mem, 0, sizeof(drel_context));
    return static_cast<drel_context *>(mem);
}

void context_free(drel_context *ctx) noexcept {
    std::free(ctx);
}

} // namespace drel
