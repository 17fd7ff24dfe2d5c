// Building a capture: the tap, the aggregate device around it, the stream
// rate and the IO callback registration.
#pragma once

#include "interface/context.h"
#include "setup/platform.h"

#include <cstdint>
#include <optional>
#include <string>

namespace drel {

inline constexpr const char *kTapName = "vessik-aec-tap";
inline constexpr const char *kAggregateName = "vessik-aec-agg";
inline constexpr const char *kAggregateUidPrefix = "com.vessik.aec.agg.";
inline constexpr std::int32_t kFallbackSampleRate = 48000;

// The output device a capture is built around, as the system names it now.
struct OutputChoice {
    AudioObjectID device = 0;       // the default system output, else the default output; 0: none
    std::optional<std::string> uid; // its UID, as read
    // The aggregate device's main sub-device; nullopt when the aggregate holds
    // the tap alone (no device, no UID, or a device that also records).
    std::optional<std::string> clock_uid;
    // The processes play to a default output device other than the clock
    // device: the tap runs on another clock than the aggregate device.
    bool drift_compensation = false;
    bool operator==(const OutputChoice &) const = default;
};

// Reads the output devices and decides the clock.
OutputChoice choose_output();

// A mono mix of every process's output, audible, private, with this UUID.
platform::TapDescription tap_description(std::string uuid);

// The aggregate device around the tap; with a non-empty output-device UID it
// also carries that device as main sub-device (the clock) and only sub-device.
platform::AggregateDescription aggregate_description(const std::string &tap_uuid,
                                                     const std::string &aggregate_uuid,
                                                     const std::optional<std::string> &output_uid,
                                                     bool drift_compensation = false);

// What follows "(OSStatus=<n>)" in a failure text: ": " and the platform's
// own words for the status, or nothing where it has none.
struct StatusWords {
    char text[128] = {};
};
StatusWords status_words(OSStatus status) noexcept;

// Text of a failed step, for the create-error text or the handle's own.

struct StepFailure {
    std::int32_t code = 0; // a DREL_ result code
    char text[256] = {};
};

// Makes the process tap into ctx->tap_id; its UUID text on success.
std::optional<std::string> make_tap(drel_context *ctx, StepFailure &failure);

// Makes the aggregate device around the tap into ctx->aggregate_id (retried
// without the clock device when refused with it), reads the stream rate into
// *out_rate and registers the IO callback into ctx->io_proc_id. With
// `required_rate`, a stream at another rate is refused before the
// registration. On failure ctx holds what was made, for cleanup_context.
// *out_clocked, where given, tells whether the aggregate device has a clock
// device.
bool make_aggregate(drel_context *ctx, const std::string &tap_uuid, const OutputChoice &choice,
                    std::optional<std::int32_t> required_rate, std::int32_t *out_rate,
                    StepFailure &failure, bool *out_clocked = nullptr);

// True when the aggregate device's nominal rate, read, is not `rate`.
bool clock_rate_differs(AudioObjectID aggregate, std::int32_t rate);

// A platform rate as whole Hz, halves rounded up; nullopt when it is not a
// usable rate (below 8000 Hz, not a number, or too large for 32 bits).
std::optional<std::int32_t> usable_rate(Float64 rate);

} // namespace drel

// The stream rate: the tap's format, else the aggregate device's nominal
// rate, else 48000 Hz.
std::int32_t query_tap_sample_rate(AudioObjectID tap_id, AudioObjectID aggregate_id);
