// Starting, stopping and tearing down a capture.
#pragma once

#include "interface/context.h"

// Releases the handle's platform objects in reverse order of creation,
// zeroing each id as it goes; safe on a partly built handle and safe twice.
// Leaves the memory, the ring, the rate and the error text alone.
void cleanup_context(drel_context *ctx) noexcept;
