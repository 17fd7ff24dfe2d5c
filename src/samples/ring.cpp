#include "samples/ring.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

namespace {

using drel::kRingCapacity;
using drel::kRingMask;

// The copies stay real library memcpy calls: with a visible bound the compiler
// would inline them as `rep movs`, which costs twice as much on small blocks.
void *(*volatile const copy_samples)(void *, const void *, std::size_t) = std::memcpy;

std::uint64_t load(std::uint64_t &index, std::memory_order order) noexcept {
    return std::atomic_ref<std::uint64_t>(index).load(order);
}

void store(std::uint64_t &index, std::uint64_t value, std::memory_order order) noexcept {
    std::atomic_ref<std::uint64_t>(index).store(value, order);
}

} // namespace

void ring_push(drel_context *ctx, const float *samples, std::size_t n) noexcept {
    // Own index: only this thread writes it.
    const std::uint64_t w = load(ctx->write_index, std::memory_order_relaxed);
    // Acquire: the reader's copies out of the slots it frees happen before we reuse them.
    const std::uint64_t r = load(ctx->read_index, std::memory_order_acquire);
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
    store(ctx->write_index, w + k, std::memory_order_release);
}

extern "C" int32_t drel_read_f32(drel_context *ctx, float *dst, int32_t max) {
    if (ctx == nullptr || dst == nullptr || max <= 0) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    // Own index: only the reader writes it.
    const std::uint64_t r = load(ctx->read_index, std::memory_order_relaxed);
    // Acquire: every sample counted by this snapshot is already in its slot.
    const std::uint64_t w = load(ctx->write_index, std::memory_order_acquire);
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
    store(ctx->read_index, w, std::memory_order_release);
    return static_cast<int32_t>(n);
}
