#include "setup/create.h"

#include "interface/context.h"
#include "interface/error_text.h"
#include "interface/lifecycle.h"
#include "samples/io_callback.h"
#include "setup/follow.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace drel {

namespace {

struct TapDescriptionRelease {
    void operator()(platform::NativeTapDescription *d) const {
        platform::release_tap_description(d);
    }
};

// A device that also records (a USB or Bluetooth headset, an audio
// interface) brings its input streams into an aggregate device that names
// it, ahead of the tap's, and the downmix would mix the user's own voice into
// the reference. Such a device is left out: the aggregate device then holds
// the tap alone, as after a refused clock device. A device whose streams
// cannot be read is left out too: a reference without a clock device is
// sound, one with a microphone in it is not.
bool may_record(AudioObjectID device) {
    UInt32 count = 0;
    return platform::read_input_stream_count(device, &count) != 0 || count > 0;
}

std::optional<std::string> read_uid(AudioObjectID device) {
    std::optional<std::string> uid;
    if (platform::read_device_uid(device, &uid) != 0) {
        return std::nullopt;
    }
    return uid;
}

AudioObjectID read_device(OSStatus (*read)(AudioObjectID *)) {
    AudioObjectID device = 0;
    return read(&device) == 0 ? device : 0;
}

void fail_step(StepFailure &failure, std::int32_t code, const char *format, ...)
    DREL_PRINTF_LIKE(3, 4);
void fail_step(StepFailure &failure, std::int32_t code, const char *format, ...) {
    failure.code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure.text, sizeof failure.text, format, args);
    va_end(args);
}

} // namespace

platform::TapDescription tap_description(std::string uuid) {
    platform::TapDescription d;
    d.name = kTapName;
    d.uuid = std::move(uuid);
    d.mono_mix_of_all_processes = true;
    d.muted = false;
    d.is_private = true;
    return d;
}

platform::AggregateDescription aggregate_description(const std::string &tap_uuid,
                                                     const std::string &aggregate_uuid,
                                                     const std::optional<std::string> &output_uid,
                                                     bool drift_compensation) {
    platform::AggregateDescription d;
    d.name = kAggregateName;
    d.uid = kAggregateUidPrefix + aggregate_uuid;
    d.is_private = true;
    d.is_stacked = false;
    d.tap_auto_start = false;
    const bool clock = output_uid && !output_uid->empty();
    d.taps.push_back(platform::SubTap{tap_uuid, clock && drift_compensation});
    if (clock) {
        d.main_subdevice = *output_uid;
        d.subdevices = std::vector<platform::SubDevice>{{*output_uid}};
    }
    return d;
}

OutputChoice choose_output() {
    OutputChoice c;
    const AudioObjectID system_output = read_device(platform::read_default_system_output_device);
    const AudioObjectID default_output = read_device(platform::read_default_output_device);
    c.device = system_output != 0 ? system_output : default_output;
    if (c.device == 0) {
        return c;
    }
    c.uid = read_uid(c.device);
    if (!c.uid || c.uid->empty() || may_record(c.device)) {
        return c;
    }
    c.clock_uid = c.uid;
    // Alert sounds go to the system output device, everything else to the
    // default output device, and the two may differ. The aggregate device
    // then runs on the system output's clock while the tap carries what
    // plays on another device's clock: the sub-tap is drift-compensated in
    // exactly that case. Two ids of one device are told apart by UID.
    if (system_output != 0 && default_output != 0 && default_output != system_output) {
        const std::optional<std::string> other = read_uid(default_output);
        c.drift_compensation = other && !other->empty() && *other != *c.uid;
    }
    return c;
}

bool clock_rate_differs(AudioObjectID aggregate, std::int32_t rate) {
    Float64 nominal = 0.0;
    if (platform::read_nominal_sample_rate(aggregate, &nominal) != 0) {
        return false;
    }
    const std::optional<std::int32_t> whole = usable_rate(nominal);
    return whole && *whole != rate;
}

std::optional<std::int32_t> usable_rate(Float64 rate) {
    // The negated form also rejects NaN; the upper bound keeps the rounded
    // value (and infinity) out of what a 32-bit rate cannot hold.
    if (!(rate >= 8000.0) || !(rate + 0.5 < 2147483648.0)) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(rate + 0.5);
}

} // namespace drel

std::int32_t query_tap_sample_rate(AudioObjectID tap_id, AudioObjectID aggregate_id) {
    namespace platform = drel::platform;
    AudioStreamBasicDescription format{};
    if (platform::read_tap_format(tap_id, &format) == 0) {
        if (auto rate = drel::usable_rate(format.mSampleRate)) {
            return *rate;
        }
    }
    Float64 nominal = 0.0;
    if (platform::read_nominal_sample_rate(aggregate_id, &nominal) == 0) {
        if (auto rate = drel::usable_rate(nominal)) {
            return *rate;
        }
    }
    return drel::kFallbackSampleRate;
}

namespace drel {

StatusWords status_words(OSStatus status) noexcept {
    StatusWords words;
    const char *name = platform::status_name(status);
    if (name != nullptr && *name != '\0') {
        std::snprintf(words.text, sizeof words.text, ": %s", name);
    }
    return words;
}

std::optional<std::string> make_tap(drel_context *ctx, StepFailure &failure) {
    const platform::TapDescription tap = tap_description(platform::fresh_uuid());
    const std::unique_ptr<platform::NativeTapDescription, TapDescriptionRelease> native_tap(
        platform::make_tap_description(tap));
    if (!native_tap) {
        fail_step(failure, DREL_ERR_FAILED, "Failed to allocate CATapDescription");
        return std::nullopt;
    }
    const OSStatus status = platform::create_process_tap(native_tap.get(), &ctx->tap_id);
    if (status != 0 || ctx->tap_id == 0) {
        ctx->tap_id = 0;
        fail_step(failure,
                  status == kAudioHardwareIllegalOperationError ? DREL_ERR_ILLEGAL_OPERATION
                                                                : DREL_ERR_FAILED,
                  "AudioHardwareCreateProcessTap failed (OSStatus=%d)%s", status,
                  status_words(status).text);
        return std::nullopt;
    }
    return tap.uuid;
}

// The aggregate device again without its clock device: the tap alone, on
// its own clock. The error text carries this call's status.
bool make_tap_alone(drel_context *ctx, platform::AggregateDescription &aggregate,
                    StepFailure &failure) {
    aggregate.main_subdevice.reset();
    aggregate.subdevices.reset();
    ctx->aggregate_id = 0;
    const OSStatus status = platform::create_aggregate_device(aggregate, &ctx->aggregate_id);
    if (status != 0 || ctx->aggregate_id == 0) {
        ctx->aggregate_id = 0;
        fail_step(failure, DREL_ERR_FAILED,
                  "AudioHardwareCreateAggregateDevice failed (OSStatus=%d)%s", status,
                  status_words(status).text);
        return false;
    }
    return true;
}

bool make_aggregate(drel_context *ctx, const std::string &tap_uuid, const OutputChoice &choice,
                    std::optional<std::int32_t> required_rate, std::int32_t *out_rate,
                    StepFailure &failure, bool *out_clocked) {
    platform::AggregateDescription aggregate = aggregate_description(
        tap_uuid, platform::fresh_uuid(), choice.clock_uid, choice.drift_compensation);
    OSStatus status = platform::create_aggregate_device(aggregate, &ctx->aggregate_id);
    // Some systems refuse a tap together with a clock device; retry with the
    // tap alone, which then runs on its own clock.
    if ((status != 0 || ctx->aggregate_id == 0) && !make_tap_alone(ctx, aggregate, failure)) {
        return false;
    }

    std::int32_t rate = query_tap_sample_rate(ctx->tap_id, ctx->aggregate_id);
    if (required_rate && aggregate.main_subdevice &&
        (rate != *required_rate || clock_rate_differs(ctx->aggregate_id, *required_rate))) {
        // The clock device now runs at another rate (a headset in its call
        // profile): an aggregate device whose clock and tap disagree on the
        // rate stops calling back. The tap alone runs on its own clock, at
        // its own rate, which may still be the capture's.
        platform::destroy_aggregate_device(ctx->aggregate_id);
        aggregate.taps[0].drift_compensation = false;
        if (!make_tap_alone(ctx, aggregate, failure)) {
            return false;
        }
        rate = query_tap_sample_rate(ctx->tap_id, ctx->aggregate_id);
    }
    if (required_rate && rate != *required_rate) {
        fail_step(failure, DREL_ERR_FAILED,
                  "The output device now runs at %d Hz, not the %d Hz of this capture: "
                  "nothing is delivered until it returns",
                  rate, *required_rate);
        return false;
    }
    *out_rate = rate;
    if (out_clocked != nullptr) {
        *out_clocked = aggregate.main_subdevice.has_value();
    }

    status = platform::create_io_proc_id(ctx->aggregate_id, tap_io_proc, ctx, &ctx->io_proc_id);
    if (status != 0 || ctx->io_proc_id == nullptr) {
        ctx->io_proc_id = nullptr;
        fail_step(failure, DREL_ERR_FAILED, "AudioDeviceCreateIOProcID failed (OSStatus=%d)%s",
                  status, status_words(status).text);
        return false;
    }
    return true;
}

} // namespace drel

namespace {

// Undoes a create that failed after the handle was allocated.
std::int32_t give_up(drel_context *&ctx, const drel::StepFailure &failure) {
    set_create_error("%s", failure.text);
    if (ctx->tap_id != 0) { // a failed tap step leaves nothing to release
        cleanup_context(ctx);
    }
    drel::context_free(ctx);
    ctx = nullptr;
    return failure.code;
}

// The body of drel_create. `ctx` is the caller's so that a throw from any
// step still finds the handle and what it holds.
int32_t build_capture(int32_t *out_sample_rate, int32_t *out_channels, drel_context **out_handle,
                      drel_context *&ctx) {
    namespace platform = drel::platform;
    // Closed last, after every temporary below is released.
    platform::AutoreleaseScope pool;

    if (!platform::os_supports_process_taps()) {
        set_create_error("Core Audio Process Tap requires macOS 14.2+");
        return DREL_ERR_UNSUPPORTED_OS;
    }

    ctx = drel::context_new();
    if (ctx == nullptr) {
        return DREL_ERR_FAILED;
    }

    drel::StepFailure failure;
    const std::optional<std::string> tap_uuid = drel::make_tap(ctx, failure);
    if (!tap_uuid) {
        return give_up(ctx, failure);
    }
    const drel::OutputChoice output = drel::choose_output();
    bool clocked = false;
    if (!drel::make_aggregate(ctx, *tap_uuid, output, std::nullopt, &ctx->sample_rate, failure,
                              &clocked)) {
        return give_up(ctx, failure);
    }
    if (!drel::start_following(ctx, output, clocked, failure)) {
        return give_up(ctx, failure);
    }

    g_last_create_error[0] = '\0';
    if (out_sample_rate != nullptr) {
        *out_sample_rate = ctx->sample_rate;
    }
    if (out_channels != nullptr) {
        *out_channels = 1;
    }
    *out_handle = ctx;
    return DREL_OK;
}

} // namespace

extern "C" int32_t drel_create(void *, int32_t *out_sample_rate, int32_t *out_channels,
                               drel_context **out_handle) {
    if (out_handle == nullptr) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    *out_handle = nullptr;
    drel_context *ctx = nullptr;
    try {
        return build_capture(out_sample_rate, out_channels, out_handle, ctx);
    } catch (...) {
        // Out of memory (or a backend's own failure) half way: undo what
        // exists and report a plain failure. Like a failed handle
        // allocation, this leaves the error text alone.
        if (ctx != nullptr) {
            drel::stop_following(ctx);
            cleanup_context(ctx);
            drel::context_free(ctx);
        }
        *out_handle = nullptr;
        return DREL_ERR_FAILED;
    }
}
