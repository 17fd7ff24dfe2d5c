// Building a capture: the tap, the aggregate device around it, the stream
// rate and the IO callback registration.
#pragma once

#include "setup/platform.h"

#include <cstdint>
#include <optional>
#include <string>

namespace drel {

inline constexpr const char *kTapName = "vessik-aec-tap";
inline constexpr const char *kAggregateName = "vessik-aec-agg";
inline constexpr const char *kAggregateUidPrefix = "com.vessik.aec.agg.";
inline constexpr std::int32_t kFallbackSampleRate = 48000;

// A mono mix of every process's output, audible, private, with this UUID.
platform::TapDescription tap_description(std::string uuid);

// The aggregate device around the tap; with a non-empty output-device UID it
// also carries that device as main sub-device (the clock) and only sub-device.
platform::AggregateDescription aggregate_description(const std::string &tap_uuid,
                                                     const std::string &aggregate_uuid,
                                                     const std::optional<std::string> &output_uid);

// A platform rate as whole Hz, halves rounded up; nullopt when it is not a
// usable rate (below 8000 Hz, not a number, or too large for 32 bits).
std::optional<std::int32_t> usable_rate(Float64 rate);

} // namespace drel

// The stream rate: the tap's format, else the aggregate device's nominal
// rate, else 48000 Hz.
std::int32_t query_tap_sample_rate(AudioObjectID tap_id, AudioObjectID aggregate_id);
