#include "interface/running_fault.h"

#include "setup/create.h"

#include <atomic>
#include <cstdio>

// A sequence lock over the call and status: the capture thread makes the
// count odd, writes both, and makes it even again; the reader keeps what it
// read only when the count was even and the same before and after. The
// fields stay plain members of the handle (see samples/atomic_index.h for
// why), reached through the builtins or std::atomic_ref.

namespace drel {
namespace {

#if defined(__GNUC__) || defined(__clang__)
constexpr int builtin_order(std::memory_order order) {
    return order == std::memory_order_acquire   ? __ATOMIC_ACQUIRE
           : order == std::memory_order_release ? __ATOMIC_RELEASE
                                                : __ATOMIC_RELAXED;
}
template <class T> T load(const T &field, std::memory_order order) noexcept {
    return __atomic_load_n(&field, builtin_order(order));
}
template <class T> void store(T &field, T value, std::memory_order order) noexcept {
    __atomic_store_n(&field, value, builtin_order(order));
}
#else
template <class T> T load(const T &field, std::memory_order order) noexcept {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(order);
}
template <class T> void store(T &field, T value, std::memory_order order) noexcept {
    std::atomic_ref<T>(field).store(value, order);
}
#endif

// A reader that finds the capture thread half way through a report tries
// again this often, then leaves the report for its next look: it never
// waits on a thread that may have been preempted there.
constexpr int kReadAttempts = 64;

} // namespace

void report_running_fault(drel_context *ctx, const char *call, OSStatus status) noexcept {
    if (status == 0) {
        ctx->fault_active = 0;
        return;
    }
    // Relaxed: this thread's own earlier stores, read back.
    if (ctx->fault_active != 0 && load(ctx->fault_status, std::memory_order_relaxed) == status &&
        load(ctx->fault_call, std::memory_order_relaxed) == call) {
        return;
    }
    ctx->fault_active = 1;
    // Relaxed: no other thread writes the count.
    const std::uint32_t sequence = load(ctx->fault_sequence, std::memory_order_relaxed);
    // Relaxed: the stores after it publish it.
    store(ctx->fault_sequence, sequence + 1, std::memory_order_relaxed);
    // Release: a reader that acquires either new value also sees the odd
    // count before it, and so discards what it read. (No fences: TSan does
    // not model them.)
    store(ctx->fault_call, call, std::memory_order_release);
    store(ctx->fault_status, status, std::memory_order_release);
    // Release: a reader that sees this even count sees both fields as written.
    store(ctx->fault_sequence, sequence + 2, std::memory_order_release);
}

void take_running_fault(drel_context *ctx) noexcept {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // Acquire: pairs with the release of the count that ends a report.
        const std::uint32_t before = load(ctx->fault_sequence, std::memory_order_acquire);
        if (before == ctx->fault_shown) {
            return; // nothing new
        }
        if ((before & 1) != 0) {
            continue;
        }
        // Acquire: a value of a later report brings that report's odd count
        // with it, and the count read below cannot move above these loads.
        const char *call = load(ctx->fault_call, std::memory_order_acquire);
        const OSStatus status = load(ctx->fault_status, std::memory_order_acquire);
        // Relaxed: the acquires above order it after the fields.
        if (load(ctx->fault_sequence, std::memory_order_relaxed) != before) {
            continue;
        }
        ctx->fault_shown = before;
        std::snprintf(ctx->error_text, sizeof ctx->error_text, "%s failed (OSStatus=%d)%s", call,
                      status, status_words(status).text);
        return;
    }
}

void running_faults_seen(drel_context *ctx) noexcept {
    // Relaxed: only the number is kept; nothing is read through it. A report
    // half way through (odd) still counts as new once it ends.
    ctx->fault_shown = load(ctx->fault_sequence, std::memory_order_relaxed);
}

} // namespace drel
