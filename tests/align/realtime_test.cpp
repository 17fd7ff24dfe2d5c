// Proof that the aligner's per-frame calls never allocate, free, lock, wait
// or make a system call once created, by the two detectors of
// support/realtime_watch.h, each armed against an offender first.
//
// Built only without sanitizers: their runtimes replace the same functions.
#include <drel_align.h>

#include "support/realtime_watch.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using drel::test::count_forbidden;
using drel::test::survives_without_syscalls;

namespace {

// Every path a frame can take: silence before lock, the lock itself, steady
// tracking long enough for the fine drift measurement to take over, a delay
// jump, a reference gap, a burst of pushes and a stall, and a delay shorter
// than the resampler's reach.
struct Workload {
    drel_aligner *al = nullptr;
    std::vector<float> ref, mic, out;
    int frame = 0;

    Workload() {
        drel_align_create(48000, 500, &al);
        frame = drel_align_frame_length(al);
        const std::size_t n = 48000 * 24;
        ref.resize(n);
        mic.assign(n, 0.0f);
        out.resize(static_cast<std::size_t>(frame));
        unsigned s = 1;
        for (std::size_t i = 0; i < n; ++i) {
            s = s * 1103515245u + 12345u;
            const float noise = static_cast<float>((s >> 9) & 0xffff) / 65536.0f - 0.5f;
            const double t = static_cast<double>(i) / 48000;
            ref[i] = t > 7 && t < 7.5 ? 0.0f : noise * static_cast<float>(std::sin(t * 20) > -0.5);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / 48000;
            const std::size_t d = t < 18 ? 4800 : 48; // 100 ms, then 1 ms
            mic[i] = i >= d ? 0.5f * ref[i - d] : 0.0f;
        }
    }
    ~Workload() { drel_align_destroy(al); }

    void run(std::size_t from_frame, std::size_t frames) {
        drel_align_status st{};
        for (std::size_t k = from_frame; k < from_frame + frames; ++k) {
            const std::size_t at = k * static_cast<std::size_t>(frame);
            if (k % 50 == 7) {
                continue; // a stalled reference: pushed late in a burst below
            }
            const std::size_t push = (k % 50 == 8) ? 2 : 1;
            drel_align_push_reference(al, ref.data() + at - (push - 1) * frame, frame * push);
            drel_align_process(al, mic.data() + at, out.data());
            drel_align_get_status(al, &st);
        }
    }
};

TEST(AlignRealTime, FramesNeitherAllocateNorLock) {
    void *(*volatile alloc)(size_t) = std::malloc;
    ASSERT_GT(count_forbidden([&] { std::free(alloc(16)); }), 0) << "detector is blind";
    Workload w;
    EXPECT_EQ(count_forbidden([&] { w.run(0, 2300); }), 0);
    drel_align_status st{};
    drel_align_get_status(w.al, &st);
    EXPECT_EQ(st.locked, 1) << "the workload never reached the tracking paths";
}

TEST(AlignRealTime, FramesMakeNoSystemCalls) {
    ASSERT_FALSE(survives_without_syscalls([] { (void)syscall(SYS_getpid); }))
        << "detector is blind";
    Workload w;
    EXPECT_TRUE(survives_without_syscalls([&] { w.run(0, 2300); }));
}

} // namespace
