#include "samples/ring.h"

#include "samples/atomic_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using drel::kRingCapacity;
using drel::kRingMask;

// The copies stay real library memcpy calls: with a visible bound the compiler
// would inline them as `rep movs`, which costs twice as much on small blocks.
void *(*volatile const copy_samples)(void *, const void *, std::size_t) = std::memcpy;

} // namespace

void ring_push(drel_context *ctx, const float *samples, std::size_t n) noexcept {
    const RingSlots slots = ring_reserve(ctx, n);
    if (slots.first_count == 0) {
        return; // full (the whole batch is dropped), or nothing to store
    }
    copy_samples(slots.first, samples, slots.first_count * sizeof(float));
    if (slots.second_count != 0) {
        copy_samples(slots.second, samples + slots.first_count, slots.second_count * sizeof(float));
    }
    ring_commit(ctx, slots.first_count + slots.second_count);
}

extern "C" int32_t drel_read_f32(drel_context *ctx, float *dst, int32_t max) {
    if (ctx == nullptr || dst == nullptr || max <= 0) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    // Own index: only the reader writes it.
    const std::uint64_t r = drel::atomic_index::load_relaxed(ctx->read_index);
    // Acquire: every sample counted by this snapshot is already in its slot.
    const std::uint64_t w = drel::atomic_index::load_acquire(ctx->write_index);
    const std::uint64_t avail = w - r;
    if (avail == 0) {
        return 0;
    }
    const auto want = static_cast<std::uint64_t>(max);
    const std::uint64_t first = avail > want ? w - want : r; // newest `want`, or all
    const auto n = static_cast<std::size_t>(w - first);
    const auto s = static_cast<std::size_t>(first & kRingMask);
    const std::size_t run = kRingCapacity - s;
    if (n <= run) {
        copy_samples(dst, ctx->ring + s, n * sizeof(float));
    } else {
        copy_samples(dst, ctx->ring + s, run * sizeof(float));
        copy_samples(dst + run, ctx->ring, (n - run) * sizeof(float));
    }
    // Release: our copies are done before the producer may refill these slots.
    // The snapshot, not r + n: everything older than the newest n is discarded.
    drel::atomic_index::store_release(ctx->read_index, w);
    return static_cast<int32_t>(n);
}
