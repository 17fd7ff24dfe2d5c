// The ring and its newest-first reader: order, discard, wrap, overflow and
// 64-bit counters.
#include "samples/ring.h"
#include "support/handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace drel::test {
namespace {

// Each sample carries its counter value (low 24 bits, exact in a float).
float tag(std::uint64_t counter) {
    // Tags repeat only after 16777216 counters, far more than the ring holds, so a sample left
    // from an earlier lap cannot pass for the right one.
    return static_cast<float>(counter & 0xFFFFFF);
}

std::vector<float> tags(std::uint64_t first, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = tag(first + i);
    }
    return v;
}

// Pushes `fill` tagged samples starting at counter `at`, in pieces that fit.
void fill_from(drel_context &ctx, std::uint64_t at, std::size_t fill) {
    // Both indexes start at `at`, so the ring is empty there and each tag matches the counter its
    // sample is stored under.
    seek(ctx, at);
    if (fill > 0) {
        const auto v = tags(at, fill);
        ring_push(&ctx, v.data(), v.size());
    }
    // A fill beyond the capacity is cut short by ring_push and fails here; the assertion leaves
    // only this helper, and the calling test runs on.
    ASSERT_EQ(ctx.write_index - ctx.read_index, fill);
}

void expect_tags(const std::vector<float> &got, std::uint64_t first) {
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], tag(first + i)) << "at " << i;
    }
}

// The expectations follow from fill and max: expect_n is the smaller of the two, and expect_first
// is fill - expect_n, the older samples skipped. With 900 buffered and a max of 480, that is 480
// and 420.
struct ReadCase {
    const char *name;
    std::uint64_t start; // read position
    std::size_t fill;
    std::int32_t max;
    std::size_t expect_n;
    std::uint64_t expect_first; // relative to start
};
// Names the case in test output (printing its bytes would read padding).
void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadNewest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadNewest, ReturnsNewestInOrderAndEmptiesRing) {
    const ReadCase &c = GetParam();
    auto h = make_handle();
    fill_from(*h, c.start, c.fill);
    const float sentinel = -7.0f;
    // One slot beyond max, so the sentinel can be checked even when the read fills its whole max;
    // no tag is negative, so no sample can equal it.
    std::vector<float> dst(static_cast<std::size_t>(c.max) + 1, sentinel);

    const std::int32_t n = drel_read_f32(h.get(), dst.data(), c.max);

    // Has to end the test on a mismatch: a negative error code would make the range below run
    // backwards.
    ASSERT_EQ(n, static_cast<std::int32_t>(c.expect_n));
    expect_tags(std::vector<float>(dst.begin(), dst.begin() + n), c.start + c.expect_first);
    EXPECT_EQ(dst[c.expect_n], sentinel) << "wrote past the returned count";
    // Skipped samples are consumed too: with 900 buffered and 480 returned the index moves by 900,
    // which is why the second read returns 0.
    EXPECT_EQ(h->read_index, c.start + c.fill) << "read index moves to the snapshot";
    EXPECT_EQ(drel_read_f32(h.get(), dst.data(), c.max), 0) << "second read finds nothing";
}

constexpr std::uint64_t kEnd = kRingCapacity;
constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;

// From kEnd - 600 with 900 buffered, the newest 480 begin at kEnd - 180: 180 samples up to the
// ring's end, then 300 from slot 0. From kEnd - 100 they begin at kEnd + 320, already past the
// wrap, and lie in one piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNewest,
    ::testing::Values(
        ReadCase{"empty", 0, 0, 480, 0, 0}, ReadCase{"fewer_than_max", 0, 100, 480, 100, 0},
        ReadCase{"exactly_max", 0, 480, 480, 480, 0},
        ReadCase{"backlog_discarded", 0, 900, 480, 480, 420}, ReadCase{"one_sample", 5, 1, 1, 1, 0},
        ReadCase{"max_one_of_many", 5, 300, 1, 1, 299},
        ReadCase{"all_wrap_across_end", kEnd - 68, 200, 480, 200, 0},
        ReadCase{"newest_wrap_across_end", kEnd - 600, 900, 480, 480, 420},
        ReadCase{"newest_start_after_wrap", kEnd - 100, 900, 480, 480, 420},
        ReadCase{"full_ring_max_above_capacity", 0, kRingCapacity, 40000, kRingCapacity, 0},
        ReadCase{"full_ring_read_480", 77, kRingCapacity, 480, 480, kRingCapacity - 480},
        ReadCase{"counters_past_2p32", k2p32 - 100, 900, 480, 480, 420},
        ReadCase{"counters_past_2p40_wrap", (std::uint64_t{1} << 40) + kEnd - 68, 200, 480, 200, 0},
        ReadCase{"counters_near_2p64", ~std::uint64_t{0} - 40000, 32768, 500, 500, 32268}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadArguments, RejectedWithoutTouchingAnything) {
    auto h = make_handle();
    // Samples are waiting, so a call that got past the argument check would move read_index off
    // 10.
    fill_from(*h, 10, 50);
    float dst[4] = {1, 2, 3, 4};
    EXPECT_EQ(drel_read_f32(nullptr, dst, 4), DREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_read_f32(h.get(), nullptr, 4), DREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_read_f32(h.get(), dst, 0), DREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_read_f32(h.get(), dst, -1), DREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_read_f32(h.get(), dst, INT32_MIN), DREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->read_index, 10u);
    EXPECT_EQ(h->write_index, 60u);
    EXPECT_EQ(dst[0], 1.0f);
}

// The stored count is the smaller of push and the free space, kRingCapacity - fill.
struct PushCase {
    const char *name;
    std::uint64_t start;
    std::size_t fill;   // already buffered
    std::size_t push;   // batch size
    std::size_t stored; // expected
};
void PrintTo(const PushCase &c, std::ostream *os) {
    *os << c.name;
}

class Push : public ::testing::TestWithParam<PushCase> {};

TEST_P(Push, StoresWhatFitsAndDropsTheNewest) {
    const PushCase &c = GetParam();
    auto h = make_handle();
    fill_from(*h, c.start, c.fill);
    // The batch's tags carry on from the buffered samples, so one loop below checks old and new
    // alike.
    const std::uint64_t w0 = c.start + c.fill;
    const auto batch = tags(w0, c.push);

    ring_push(h.get(), batch.data(), batch.size());

    EXPECT_EQ(h->write_index, w0 + c.stored);
    // The oldest buffered samples are never overwritten, and the stored part is
    // the batch's first samples, each in the slot of its counter.
    for (std::uint64_t i = c.start; i < w0 + c.stored; ++i) {
        ASSERT_EQ(h->ring[i & kRingMask], tag(i)) << "counter " << i;
    }
}

// With start 3 and one slot free, the batch begins at counter kRingCapacity + 2, which is slot 2,
// right before the oldest sample in slot 3: storing a second sample would overwrite it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Push,
    ::testing::Values(PushCase{"fits", 0, 0, 480, 480},
                      PushCase{"wraps_at_last_slot", kEnd - 1, 0, 50, 50},
                      PushCase{"short_of_space", 0, kRingCapacity - 500, 600, 500},
                      PushCase{"one_slot_free", 3, kRingCapacity - 1, 600, 1},
                      PushCase{"full_drops_whole_batch", 3, kRingCapacity, 600, 0},
                      PushCase{"fills_exactly", kEnd - 10, kRingCapacity - 480, 480, 480},
                      PushCase{"counters_past_2p32", k2p32 - 7, 100, 50, 50}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Push, WrapPlacesFirstSampleInLastSlot) {
    auto h = make_handle();
    seek(*h, kEnd - 1);
    const auto batch = tags(1000, 50);
    ring_push(h.get(), batch.data(), batch.size());
    EXPECT_EQ(h->ring[kEnd - 1], tag(1000));
    for (std::size_t i = 0; i < 49; ++i) {
        ASSERT_EQ(h->ring[i], tag(1001 + i));
    }
    // One sample in the last slot and 49 in slots 0 to 48 make up the batch, so slot 49 keeps its
    // initial zero.
    EXPECT_EQ(h->ring[49], 0.0f);
}

TEST(Push, FullRingKeepsOldAudioUntilARead) {
    auto h = make_handle();
    fill_from(*h, 0, kRingCapacity);
    // Tagged with the counters these samples get once there is room: the dropped pushes leave
    // write_index at kRingCapacity, and the read brings read_index there.
    const auto late = tags(kRingCapacity, 480);
    ring_push(h.get(), late.data(), late.size()); // dropped whole
    ring_push(h.get(), late.data(), late.size());

    std::vector<float> dst(480);
    ASSERT_EQ(drel_read_f32(h.get(), dst.data(), 480), 480);
    expect_tags(dst, kRingCapacity - 480); // the last samples stored before it filled

    ring_push(h.get(), late.data(), late.size()); // room again
    ASSERT_EQ(drel_read_f32(h.get(), dst.data(), 480), 480);
    expect_tags(dst, kRingCapacity);
}

} // namespace
} // namespace drel::test
