// The handle's sample ring: a lock-free single-producer single-consumer queue
// whose reader always takes the newest samples and discards the backlog.
//
// Producer: the platform's IO thread, through ring_push. Consumer: the caller
// of drel_read_f32. Each index has one writer; the other side only loads it.
#pragma once

#include "interface/context.h"

#include <cstddef>

// Stores as many of the n samples as fit, oldest first; drops the rest (the
// newest input), never overwriting unread samples. Real-time safe.
void ring_push(drel_context *ctx, const float *samples, std::size_t n) noexcept;
