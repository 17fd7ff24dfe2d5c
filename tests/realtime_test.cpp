// Proof that the real-time path never allocates, frees, locks, waits or makes
// a system call, by the two detectors of support/realtime_watch.h, each armed
// against a deliberate offender first so the test cannot pass because a
// detector is blind.
//
// Built only without sanitizers: their runtimes replace the same functions.
#include "samples/io_callback.h"
#include "samples/ring.h"
#include "support/handle.h"
#include "support/realtime_watch.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace drel::test {
namespace {

// Handles and buffers are prepared before the watch opens; the work inside
// runs every real-time entry point on every layout, across the ring's wrap,
// with the ring overflowing and with the reader discarding a backlog.
struct Workload {
    Handle handle = make_handle();
    BufferList mono{1}, stereo{1}, nine{1}, planar{3}, uneven{2};
    std::vector<float> dst = std::vector<float>(4096);
    std::vector<float> raw = std::vector<float>(700, 0.25f);

    Workload() {
        mono.set(0, std::vector<float>(700, 0.5f));
        stereo.set(0, std::vector<float>(1400, 0.5f), 2);
        nine.set(0, std::vector<float>(9 * 600, 0.5f), 9);
        for (std::size_t k = 0; k < 3; ++k) {
            planar.set(k, std::vector<float>(700, 0.5f));
        }
        uneven.set(0, std::vector<float>(700, 0.5f));
        uneven.set(1, std::vector<float>(300, 0.5f));
        seek(*handle, kRingCapacity - 1000);
    }

    void run() {
        drel_context *ctx = handle.get();
        for (int round = 0; round < 200; ++round) {
            for (BufferList *l : {&mono, &stereo, &nine, &planar, &uneven}) {
                tap_io_proc(1, nullptr, l->list(), nullptr, nullptr, nullptr, ctx);
            }
            ring_push(ctx, raw.data(), raw.size());
            if (round % 3 == 0) {
                drel_read_f32(ctx, dst.data(), 480);
            }
        }
        drel_read_f32(ctx, dst.data(), 4096);
    }
};

TEST(RealTime, InterposersSeeNoAllocationOrLock) {
    void *(*volatile alloc)(size_t) = std::malloc;
    ASSERT_GT(count_forbidden([&] { std::free(alloc(16)); }), 0) << "detector is blind";

    Workload w;
    EXPECT_EQ(count_forbidden([&] { w.run(); }), 0);
}

TEST(RealTime, NoSystemCalls) {
    ASSERT_FALSE(survives_without_syscalls([] { (void)syscall(SYS_getpid); }))
        << "detector is blind";
    Workload w;
    EXPECT_TRUE(survives_without_syscalls([&] { w.run(); }));
}

} // namespace
} // namespace drel::test
