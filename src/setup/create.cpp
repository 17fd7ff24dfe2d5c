#include "setup/create.h"

#include "interface/context.h"
#include "interface/error_text.h"
#include "interface/lifecycle.h"
#include "samples/io_callback.h"

#include <memory>

namespace drel {

namespace {

struct TapDescriptionRelease {
    void operator()(platform::NativeTapDescription *d) const {
        platform::release_tap_description(d);
    }
};

// The default system output device, else the default output device; 0 when
// neither is found.
AudioObjectID find_output_device() {
    AudioObjectID device = 0;
    if (platform::read_default_system_output_device(&device) == 0 && device != 0) {
        return device;
    }
    device = 0;
    if (platform::read_default_output_device(&device) == 0 && device != 0) {
        return device;
    }
    return 0;
}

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
                                                     const std::optional<std::string> &output_uid) {
    platform::AggregateDescription d;
    d.name = kAggregateName;
    d.uid = kAggregateUidPrefix + aggregate_uuid;
    d.is_private = true;
    d.is_stacked = false;
    d.tap_auto_start = false;
    d.taps.push_back(platform::SubTap{tap_uuid, false});
    if (output_uid && !output_uid->empty()) {
        d.main_subdevice = *output_uid;
        d.subdevices = std::vector<platform::SubDevice>{{*output_uid}};
    }
    return d;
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

namespace {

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

    const platform::TapDescription tap = drel::tap_description(platform::fresh_uuid());
    const std::unique_ptr<platform::NativeTapDescription, drel::TapDescriptionRelease> native_tap(
        platform::make_tap_description(tap));
    if (!native_tap) {
        set_create_error("Failed to allocate CATapDescription");
        drel::context_free(ctx);
        ctx = nullptr;
        return DREL_ERR_FAILED;
    }

    OSStatus status = platform::create_process_tap(native_tap.get(), &ctx->tap_id);
    if (status != 0 || ctx->tap_id == 0) {
        set_create_error("AudioHardwareCreateProcessTap failed (OSStatus=%d)", status);
        drel::context_free(ctx);
        ctx = nullptr;
        return status == kAudioHardwareIllegalOperationError ? DREL_ERR_ILLEGAL_OPERATION
                                                             : DREL_ERR_FAILED;
    }

    const AudioObjectID output = drel::find_output_device();
    std::optional<std::string> output_uid = output != 0 ? drel::read_uid(output) : std::nullopt;
    if (output_uid && !output_uid->empty() && drel::may_record(output)) {
        output_uid.reset();
    }
    platform::AggregateDescription aggregate =
        drel::aggregate_description(tap.uuid, platform::fresh_uuid(), output_uid);

    status = platform::create_aggregate_device(aggregate, &ctx->aggregate_id);
    if (status != 0 || ctx->aggregate_id == 0) {
        // Some systems refuse a tap together with a clock device; retry with
        // the tap alone, which then runs on its own clock.
        aggregate.main_subdevice.reset();
        aggregate.subdevices.reset();
        ctx->aggregate_id = 0;
        status = platform::create_aggregate_device(aggregate, &ctx->aggregate_id);
        if (status != 0 || ctx->aggregate_id == 0) {
            set_create_error("AudioHardwareCreateAggregateDevice failed (OSStatus=%d)", status);
            ctx->aggregate_id = 0;
            cleanup_context(ctx);
            drel::context_free(ctx);
            ctx = nullptr;
            return DREL_ERR_FAILED;
        }
    }

    ctx->sample_rate = query_tap_sample_rate(ctx->tap_id, ctx->aggregate_id);

    status = platform::create_io_proc_id(ctx->aggregate_id, tap_io_proc, ctx, &ctx->io_proc_id);
    if (status != 0 || ctx->io_proc_id == nullptr) {
        set_create_error("AudioDeviceCreateIOProcID failed (OSStatus=%d)", status);
        ctx->io_proc_id = nullptr;
        cleanup_context(ctx);
        drel::context_free(ctx);
        ctx = nullptr;
        return DREL_ERR_FAILED;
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
            cleanup_context(ctx);
            drel::context_free(ctx);
        }
        *out_handle = nullptr;
        return DREL_ERR_FAILED;
    }
}
