// Following the output device: a running capture that outlives a change of
// the default output device, the loss of its clock device or a new device
// rate. A watch of the backend's own reports changes on a thread of its own;
// the capture's tap, aggregate device and IO callback registration are then
// rebuilt behind the same handle and ring, at the rate create reported, or
// not at all (nothing is delivered, and the handle's error text says why).
//
// The IO path takes no part: a rebuild stops the device, and the platform's
// stop returns only after the last IO cycle, before anything is released.
// The reader sees a gap, never a torn cycle nor another rate.
#pragma once

#include "interface/context.h"
#include "setup/create.h"

#include <mutex>

namespace drel {

// Starts following for a handle create has built around `output` (with a
// clock device when `clocked`). On failure nothing of it is left and
// `failure` says why.
bool start_following(drel_context *ctx, const OutputChoice &output, bool clocked,
                     StepFailure &failure);

// Stops following: once it returns no rebuild runs or will run. Safe on a
// handle that never followed, and twice.
void stop_following(drel_context *ctx) noexcept;

// Held by start and stop while they use the handle's platform objects, which
// a rebuild replaces. Holds nothing on a handle that does not follow.
std::unique_lock<std::mutex> lock_platform_objects(drel_context *ctx);

// True while a rebuild could not give the handle a capture at its rate.
// Called with the lock held.
bool following_suspended(const drel_context *ctx);

// Moves the message of a failed rebuild into the handle's error text. Called
// on the caller's thread, which alone writes that text.
void take_follow_message(drel_context *ctx) noexcept;

} // namespace drel
