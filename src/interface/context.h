// The capture handle: one zero-filled allocation that holds the platform ids,
// the stream rate, the started flag, what follows the output device, why a
// running capture is silent, the sample ring with its two indices and the
// handle's own error text.
#pragma once

#include "drel.h"
#include "setup/platform_types.h"

#include <cstddef>
#include <cstdint>

namespace drel {
inline constexpr std::size_t kRingCapacity = DREL_RING_SAMPLES; // samples
static_assert((kRingCapacity & (kRingCapacity - 1)) == 0, "the ring's indices wrap by a mask");
inline constexpr std::uint64_t kRingMask = kRingCapacity - 1;
inline constexpr std::size_t kErrorTextSize = 256; // bytes, NUL included
inline constexpr std::size_t kCacheLine = 64;
struct Follower; // what follows the output device (setup/follow.h)
} // namespace drel

// The padding the cache-line alignment adds is the point; MSVC warns of it
// (C4324) at /W4.
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4324)
#endif
struct drel_context {
    AudioObjectID tap_id;           // process tap; 0 = none
    AudioObjectID aggregate_id;     // aggregate device; 0 = none
    AudioDeviceIOProcID io_proc_id; // IO callback registration; null = none
    std::int32_t sample_rate;       // Hz, fixed at create
    std::int32_t running;           // 1 between a successful start and a stop
    drel::Follower *follower;       // follows the output device; null = none
    // Why a running capture delivers only silence (interface/running_fault.h).
    // The capture thread writes the first three, accessed atomically, and
    // alone uses fault_active; the owner's thread alone uses fault_shown.
    std::uint32_t fault_sequence; // reports published, twice over; odd while one is written
    std::int32_t fault_status;
    const char *fault_call;
    std::uint32_t fault_active; // the last report was a fault, not its end
    std::uint32_t fault_shown;  // the sequence the text last caught up with
    // Samples; counter value c lives in slot c & kRingMask.
    alignas(drel::kCacheLine) float ring[drel::kRingCapacity];
    // Samples ever pushed; written by the IO thread only (accessed atomically).
    // Each index sits on its own cache line so producer and consumer do not
    // bounce one line between cores on every push and read.
    alignas(drel::kCacheLine) std::uint64_t write_index;
    // Samples ever consumed or discarded; written by the reader only.
    alignas(drel::kCacheLine) std::uint64_t read_index;
    char error_text[drel::kErrorTextSize]; // NUL-terminated; empty at creation
};
#if defined(_MSC_VER)
#pragma warning(pop)
#endif

namespace drel {
// A zero-filled handle, or null when memory runs out.
drel_context *context_new() noexcept;
// Frees the handle's memory only; platform objects are released before.
void context_free(drel_context *ctx) noexcept;
} // namespace drel
