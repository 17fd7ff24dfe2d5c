// The handle's sample ring: a lock-free single-producer single-consumer queue
// whose reader always takes the newest samples and discards the backlog.
//
// Producer: the platform's IO thread, through ring_push (or ring_reserve and
// ring_commit). Consumer: the caller of drel_read_f32. Each index has one
// writer; the other side only loads it.
#pragma once

#include "interface/context.h"
#include "samples/atomic_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Stores as many of the n samples as fit, oldest first; drops the rest (the
// newest input), never overwriting unread samples. Real-time safe.
void ring_push(drel_context *ctx, const float *samples, std::size_t n) noexcept;

// ring_push in two steps, for a producer that writes the samples itself (the
// downmix writes its output straight into the slots, saving a copy).
// The oldest free slots, then (where the ring wraps) more from its start.
struct RingSlots {
    float *first;
    std::size_t first_count;
    float *second;
    std::size_t second_count;
};

// The free slots for as many of n samples as fit, oldest first (none when the
// ring is full). Only the producer may call it; nothing is published yet.
inline RingSlots ring_reserve(drel_context *ctx, std::size_t n) noexcept {
    // Own index: only this thread writes it.
    const std::uint64_t w = drel::atomic_index::load_relaxed(ctx->write_index);
    // Acquire: the reader's copies out of the slots it frees happen before we reuse them.
    const std::uint64_t r = drel::atomic_index::load_acquire(ctx->read_index);
    const std::uint64_t fill = w - r;
    if (fill > drel::kRingMask) {
        return {}; // full
    }
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(drel::kRingCapacity - fill, n));
    const auto s = static_cast<std::size_t>(w & drel::kRingMask);
    const std::size_t run = std::min(k, drel::kRingCapacity - s);
    return {ctx->ring + s, run, ctx->ring, k - run};
}

// Publishes the n oldest reserved slots, filled by now.
inline void ring_commit(drel_context *ctx, std::size_t n) noexcept {
    const std::uint64_t w = drel::atomic_index::load_relaxed(ctx->write_index);
    // Release: the samples are in their slots before the reader can see them counted.
    drel::atomic_index::store_release(ctx->write_index, w + n);
}
