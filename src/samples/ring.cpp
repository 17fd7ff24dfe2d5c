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
    // Own index: only this thread writes it.
    const std::uint64_t w = drel::atomic_index::load_relaxed(ctx->write_index);
    // Acquire: the reader's copies out of the slots it frees happen before we reuse them.
    const std::uint64_t r = drel::atomic_index::load_acquire(ctx->read_index);
    const std::uint64_t fill = w - r;
    if (fill > kRingMask) {
        return; // full: the whole batch is dropped
    }
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRingCapacity - fill, n));
    const std::size_t s = static_cast<std::size_t>(w & kRingMask);
    const std::size_t run = kRingCapacity - s;
    if (k <= run) {
        copy_samples(ctx->ring + s, samples, k * sizeof(float));
    } else {
        copy_samples(ctx->ring + s, samples, run * sizeof(float));
        copy_samples(ctx->ring, samples + run, (k - run) * sizeof(float));
    }
    // Release: the samples are in their slots before the reader can see them counted.
    drel::atomic_index::store_release(ctx->write_index, w + k);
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
