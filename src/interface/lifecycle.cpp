#include "interface/lifecycle.h"

#include "interface/error_text.h"
#include "setup/follow.h"
#include "setup/platform.h"

namespace platform = drel::platform;

namespace {

// Releases never fail the caller: their statuses are of no use, and a throw
// from a backend (out of memory) must not cross the C interface nor stop the
// rest of a teardown.
template <typename Release> void release(Release r) noexcept {
    try {
        r();
    } catch (...) {
    }
}

} // namespace

extern "C" int32_t drel_start(drel_context *ctx) {
    if (ctx == nullptr) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    OSStatus status = 0;
    bool suspended = false;
    try {
        const auto lock = drel::lock_platform_objects(ctx);
        if (ctx->running != 0) {
            return DREL_OK;
        }
        suspended = drel::following_suspended(ctx);
        if (!suspended) {
            status = platform::device_start(ctx->aggregate_id, ctx->io_proc_id);
            if (status == 0) {
                ctx->running = 1;
                return DREL_OK;
            }
        }
    } catch (...) {
        return DREL_ERR_FAILED; // out of memory: no message, as at create
    }
    if (suspended) {
        // The output device changed to one this capture cannot follow
        // (another rate, or a rebuild that failed): the message of that is
        // the handle's text.
        drel::take_follow_message(ctx);
        return DREL_ERR_FAILED;
    }
    set_error(ctx, "AudioDeviceStart failed (OSStatus=%d)%s", status,
              drel::status_words(status).text);
    return status == kAudioHardwareIllegalOperationError ? DREL_ERR_ILLEGAL_OPERATION
                                                         : DREL_ERR_FAILED;
}

extern "C" void drel_stop(drel_context *ctx) {
    if (ctx == nullptr) {
        return;
    }
    release([&] {
        const auto lock = drel::lock_platform_objects(ctx);
        if (ctx->running == 0) {
            return;
        }
        // A rebuild that failed may have left no objects: the stop counts.
        if (ctx->aggregate_id != 0 && ctx->io_proc_id != nullptr) {
            platform::device_stop(ctx->aggregate_id, ctx->io_proc_id);
        }
        ctx->running = 0;
    });
}

extern "C" void drel_destroy(drel_context *ctx) {
    if (ctx == nullptr) {
        return;
    }
    drel::stop_following(ctx); // no rebuild runs from here on
    cleanup_context(ctx);
    drel::context_free(ctx);
}

void cleanup_context(drel_context *ctx) noexcept {
    // Reverse order of creation; release statuses are of no use here.
    if (ctx->running != 0 && ctx->aggregate_id != 0 && ctx->io_proc_id != nullptr) {
        release([&] { platform::device_stop(ctx->aggregate_id, ctx->io_proc_id); });
        ctx->running = 0;
    }
    if (ctx->aggregate_id != 0) {
        if (ctx->io_proc_id != nullptr) {
            release([&] { platform::destroy_io_proc_id(ctx->aggregate_id, ctx->io_proc_id); });
            ctx->io_proc_id = nullptr;
        }
        release([&] { platform::destroy_aggregate_device(ctx->aggregate_id); });
        ctx->aggregate_id = 0;
    }
    bool supported = false;
    release([&] { supported = platform::os_supports_process_taps(); });
    if (supported && ctx->tap_id != 0) {
        release([&] { platform::destroy_process_tap(ctx->tap_id); });
        ctx->tap_id = 0;
    }
}
