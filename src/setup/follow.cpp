#include "setup/follow.h"

#include "interface/lifecycle.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace drel {

struct Follower {
    // Guards the handle's platform ids and running flag against a rebuild,
    // and everything below but the flag.
    std::mutex mutex;
    platform::DeviceWatch *watch = nullptr;
    OutputChoice built_from; // what the current objects were built around
    bool clocked = false;    // the aggregate device has a clock device
    bool suspended = false;  // the last rebuild left the handle without objects
    // A rebuild's message, waiting for the caller's thread.
    std::atomic<bool> has_message{false};
    char message[kErrorTextSize] = {};
#if !defined(_WIN32)
    pid_t owner = getpid(); // the process whose threads use the mutex
#endif
};

namespace {

// Whether this process made the follower. A fork child holds a copy whose
// mutex another thread of the parent may have held at the fork, a thread the
// child does not have: the child never takes it. Nothing else runs on the
// child's copy of a handle (the platform refuses to run it there), so its
// calls need no lock.
bool made_here(const Follower &f) {
#if defined(_WIN32)
    (void)f;
    return true;
#else
    return f.owner == getpid();
#endif
}

void post_message(Follower &f, const char *text) {
    std::snprintf(f.message, sizeof f.message, "%s", text);
    // Release: the text is in place before the caller's thread sees the flag.
    f.has_message.store(true, std::memory_order_release);
}

// Replaces the handle's objects with ones built around `now`. On failure the
// handle holds none and delivers nothing until a later change succeeds.
void rebuild(drel_context *ctx, Follower &f, const OutputChoice &now) {
    f.suspended = true; // until the end: a throw half way leaves it so
    f.built_from = now;
    const std::int32_t running = ctx->running;
    cleanup_context(ctx);   // stops the device first: the IO thread is done
    ctx->running = running; // the caller's start still holds

    // The new device is watched even when no capture can be built around it:
    // its return to the capture's rate is what ends a suspension.
    if (f.watch != nullptr) {
        const OSStatus status = platform::watch_device(f.watch, now.device);
        if (status != 0) {
            // Only this device's own later changes go unseen.
            char text[kErrorTextSize];
            std::snprintf(text, sizeof text,
                          "AudioObjectAddPropertyListenerBlock failed (OSStatus=%d)%s", status,
                          status_words(status).text);
            post_message(f, text);
        }
    }

    StepFailure failure;
    std::int32_t rate = 0;
    const std::optional<std::string> tap_uuid = make_tap(ctx, failure);
    bool built = tap_uuid &&
                 make_aggregate(ctx, *tap_uuid, now, ctx->sample_rate, &rate, failure, &f.clocked);
    if (built && running != 0) {
        const OSStatus status = platform::device_start(ctx->aggregate_id, ctx->io_proc_id);
        if (status != 0) {
            std::snprintf(failure.text, sizeof failure.text,
                          "AudioDeviceStart failed (OSStatus=%d)%s", status,
                          status_words(status).text);
            built = false;
        }
    }
    if (!built) {
        cleanup_context(ctx);
        ctx->running = running;
        post_message(f, failure.text);
        return;
    }
    f.suspended = false;
}

bool still_at_rate(drel_context *ctx, const Follower &f) {
    return query_tap_sample_rate(ctx->tap_id, ctx->aggregate_id) == ctx->sample_rate &&
           !(f.clocked && clock_rate_differs(ctx->aggregate_id, ctx->sample_rate));
}

void on_device_change(void *client, unsigned changes) noexcept {
    auto *ctx = static_cast<drel_context *>(client);
    Follower &f = *ctx->follower;
    try {
        platform::AutoreleaseScope pool;
        std::lock_guard lock(f.mutex);
        const OutputChoice now = choose_output();
        // A notice that changes nothing rebuilds nothing: the same devices,
        // and after a notice of the watched device's own, the capture's rate
        // still both the tap's and the clock's. (Rebuilding on every notice
        // could feed on the notices a rebuild itself may cause.)
        if (!f.suspended && now == f.built_from &&
            ((changes & platform::kWatchedDeviceChanged) == 0 || still_at_rate(ctx, f))) {
            return;
        }
        rebuild(ctx, f, now);
    } catch (...) {
        // Out of memory: the handle stays suspended and the next change
        // tries again.
    }
}

} // namespace

bool start_following(drel_context *ctx, const OutputChoice &output, bool clocked,
                     StepFailure &failure) {
    auto follower = std::make_unique<Follower>();
    follower->built_from = output;
    follower->clocked = clocked;
    Follower &f = *follower;
    ctx->follower = follower.release();

    // Held until the device is watched too: a change reported at once waits.
    std::unique_lock lock(f.mutex);
    platform::DeviceWatch *watch = nullptr;
    OSStatus status = platform::open_device_watch(on_device_change, ctx, &watch);
    if (status == 0 && watch != nullptr) {
        f.watch = watch;
        status = platform::watch_device(watch, output.device);
        if (status == 0) {
            return true;
        }
    }
    lock.unlock();
    failure.code = DREL_ERR_FAILED;
    std::snprintf(failure.text, sizeof failure.text,
                  "AudioObjectAddPropertyListenerBlock failed (OSStatus=%d)%s", status,
                  status_words(status).text);
    stop_following(ctx);
    return false;
}

void stop_following(drel_context *ctx) noexcept {
    Follower *f = ctx->follower;
    if (f == nullptr) {
        return;
    }
    if (f->watch != nullptr) {
        try {
            platform::close_device_watch(f->watch); // waits for a running rebuild
        } catch (...) {
        }
    }
    ctx->follower = nullptr;
    if (!made_here(*f) && !f->mutex.try_lock()) {
        // Held for good: a locked mutex is not destroyed. Kept reachable, so
        // leak checkers do not count it.
        static auto *held_for_good = new std::vector<Follower *>;
        try {
            held_for_good->push_back(f);
        } catch (...) {
        }
        return;
    }
    if (!made_here(*f)) {
        f->mutex.unlock();
    }
    delete f;
}

std::unique_lock<std::mutex> lock_platform_objects(drel_context *ctx) {
    return ctx->follower != nullptr && made_here(*ctx->follower)
               ? std::unique_lock(ctx->follower->mutex)
               : std::unique_lock<std::mutex>();
}

bool following_suspended(const drel_context *ctx) {
    return ctx->follower != nullptr && ctx->follower->suspended;
}

void take_follow_message(drel_context *ctx) noexcept {
    Follower *f = ctx->follower;
    // Acquire: pairs with the release in post_message.
    if (f == nullptr || !f->has_message.load(std::memory_order_acquire) || !made_here(*f)) {
        return;
    }
    try {
        std::lock_guard lock(f->mutex);
        std::memcpy(ctx->error_text, f->message, sizeof ctx->error_text);
        f->has_message.store(false, std::memory_order_relaxed);
    } catch (...) { // a lock that cannot be taken: the message waits
    }
}

} // namespace drel
