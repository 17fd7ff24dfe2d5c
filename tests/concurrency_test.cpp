// Producer and consumer on two threads: the IO callback pushes a counting
// signal while the reader pulls; every read must be a contiguous, increasing
// run of counter values. Built under ThreadSanitizer in CI.
#include "samples/atomic_index.h"
#include "samples/io_callback.h"
#include "support/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace drel::test {
namespace {

TEST(TwoThreads, EveryReadIsContiguousAndIncreasing) {
    // Counter values stay below 2^24, where every integer is exact as a float.
    // Fewer under valgrind (DREL_TEST_TIME_SCALE), which runs far slower.
    const char *scale = std::getenv("DREL_TEST_TIME_SCALE");
    const std::uint32_t kTotal = scale != nullptr ? 100'000 : 3'000'000;
    auto h = make_handle();
    std::atomic<bool> done{false};

    std::thread producer([&] {
        // Stereo with equal channels: the average is the counter itself.
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::uint32_t> frames_per_cycle(1, 1200);
        BufferList list(1);
        std::vector<float> cycle;
        for (std::uint32_t next = 0; next < kTotal;) {
            const std::uint32_t frames = std::min(frames_per_cycle(rng), kTotal - next);
            cycle.resize(2 * std::size_t{frames});
            for (std::uint32_t i = 0; i < frames; ++i) {
                cycle[2 * i] = cycle[2 * i + 1] = static_cast<float>(next + i);
            }
            list.set(0, cycle, 2);
            // A push that overflows stores only its oldest part, which would
            // leave a gap in the counter; wait for room so every read of a
            // correct ring is one unbroken run.
            while (kRingCapacity - (atomic_index::load_acquire(h->write_index) -
                                    atomic_index::load_acquire(h->read_index)) <
                   frames) {
                std::this_thread::yield();
            }
            tap_io_proc(1, nullptr, list.list(), nullptr, nullptr, nullptr, h.get());
            next += frames;
            if (rng() % 8 == 0) {
                std::this_thread::yield(); // let the ring fill and drain at varying levels
            }
        }
        done.store(true, std::memory_order_release);
    });

    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int32_t> max_per_read(1, 40000);
    std::vector<float> dst(40000);
    double last = -1.0;
    std::uint64_t reads_with_data = 0;
    bool in_order = true;
    while (in_order) {
        const bool finished = done.load(std::memory_order_acquire);
        const std::int32_t n = drel_read_f32(h.get(), dst.data(), max_per_read(rng));
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            if (finished || n < 0) {
                break;
            }
            continue;
        }
        ++reads_with_data;
        in_order = dst[0] > last;
        EXPECT_TRUE(in_order) << "a read went back in time: " << dst[0] << " after " << last;
        for (std::int32_t i = 1; in_order && i < n; ++i) {
            in_order = dst[static_cast<std::size_t>(i)] == dst[0] + static_cast<float>(i);
            EXPECT_TRUE(in_order) << "torn or reordered at " << i << " of " << n;
        }
        last = dst[static_cast<std::size_t>(n) - 1];
    }
    producer.join();
    EXPECT_GT(reads_with_data, 1u) << "the reader ran alongside the producer";
    EXPECT_LE(last, static_cast<double>(kTotal - 1));
}

} // namespace
} // namespace drel::test
