// Every C++ allocation a create or a start makes, failed in turn: the call
// returns DREL_ERR_FAILED instead of letting std::bad_alloc cross the C
// interface, and leaves no platform object and no memory behind.
#include "support/simulated.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The N-th allocation from now throws (0: none); every allocation of the
// test's own thread is counted while armed (the platform's IO thread is left
// alone), and blocks still held are tracked by count.
std::atomic<long> g_fail_at{0};
std::atomic<long> g_seen{0};
std::atomic<long> g_live{0};
thread_local bool t_armed = false;

void *allocate(std::size_t size) {
    if (t_armed) {
        const long n = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == g_fail_at.load(std::memory_order_relaxed)) {
            throw std::bad_alloc();
        }
    }
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(void *p) noexcept {
    if (p != nullptr) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
        std::free(p);
    }
}

} // namespace

void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void *p) noexcept {
    release(p);
}
void operator delete[](void *p) noexcept {
    release(p);
}
void operator delete(void *p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    release(p);
}

namespace drel::test {
namespace {

class AllocationFailure : public Simulated {
  protected:
    // Runs f with the n-th allocation failing (0: none) and returns how many
    // allocations it made.
    template <typename F> long run_with_failure_at(long n, F f) {
        g_seen = 0;
        g_fail_at = n;
        t_armed = true;
        f();
        t_armed = false;
        return g_seen.load();
    }
};

TEST_F(AllocationFailure, EveryAllocationOfCreateFailsCleanly) {
    drel_context *ctx = nullptr;
    const long total = run_with_failure_at(
        0, [&] { ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK); });
    drel_destroy(ctx);
    ASSERT_GT(total, 5) << "create makes C++ allocations; the sweep must reach them";
    sim::reset();

    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        sim::reset();
        const long live_before = g_live.load();
        drel_context *handle = reinterpret_cast<drel_context *>(0x1);
        int32_t rate = -7;
        int32_t rc = 0;
        run_with_failure_at(n, [&] { rc = drel_create(nullptr, &rate, nullptr, &handle); });
        if (rc == DREL_OK) {
            // The failure hit a release, which never fails (the simulated
            // platform's log of it is all that is lost).
            EXPECT_EQ(rate, 48000);
            drel_destroy(handle);
        } else {
            EXPECT_EQ(rc, DREL_ERR_FAILED);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(rate, -7) << "the rate is written on success only";
        }
        EXPECT_EQ(sim::live_objects(), 0u);
        for (const auto &p : sim::problems()) {
            ADD_FAILURE() << p;
        }
        sim::reset(); // gives back what the platform's records hold
        EXPECT_EQ(g_live.load(), live_before) << "memory left behind";
    }
}

TEST_F(AllocationFailure, EveryAllocationOfStartFailsCleanly) {
    drel_context *ctx = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK);
    // Emptied before every start (keeping its room), so that the platform's
    // log never grows inside one and every start makes the same allocations.
    sim::clear_calls();
    const long total = run_with_failure_at(0, [&] { ASSERT_EQ(drel_start(ctx), DREL_OK); });
    drel_stop(ctx);
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        sim::clear_calls();
        int32_t rc = 0;
        run_with_failure_at(n, [&] { rc = drel_start(ctx); });
        EXPECT_EQ(rc, DREL_ERR_FAILED);
        drel_stop(ctx); // harmless on a handle that did not start
    }
    drel_destroy(ctx);
    EXPECT_EQ(sim::live_objects(), 0u);
}

} // namespace
} // namespace drel::test
