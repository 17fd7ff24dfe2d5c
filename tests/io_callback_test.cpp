// The IO callback: every buffer-list layout, what it rejects, and outputs
// bit-identical to the sequential definition of the downmix.
#include "samples/downmix.h"
#include "samples/io_callback.h"
#include "samples/ring.h"
#include "support/handle.h"
#include "support/samples.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace drel::test {
namespace {

// Calls the callback as the platform would, but with null time stamps and no output list, so these
// tests depend on just the input list and the client pointer.
OSStatus run_cycle(drel_context *ctx, BufferList &list) {
    return tap_io_proc(7, nullptr, list.list(), nullptr, nullptr, nullptr, ctx);
}

// Asks for a full ring's worth, so one read takes the whole backlog. An error code is negative and
// becomes an empty vector, which then fails the comparison with the expected samples.
std::vector<float> drain(drel_context &ctx) {
    std::vector<float> out(kRingCapacity);
    const std::int32_t n = drel_read_f32(&ctx, out.data(), static_cast<std::int32_t>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The sequential definition: per frame, a float sum from 0.0f with one add per
// channel (or buffer) in order, then one multiply by 1/N. A planar buffer adds
// only samples it holds.
std::vector<float> reference(BufferList &list) {
    const UInt32 nb = list.list()->mNumberBuffers;
    std::vector<float> out;
    if (nb == 1) {
        const AudioBuffer &b = list[0];
        const unsigned ch = b.mNumberChannels;
        // Channel counts 0 and 1 both mean one sample per frame.
        const std::size_t e = ch >= 2 ? ch : 1;
        const auto *in = static_cast<const float *>(b.mData);
        // The two integer divisions drop a partial sample first, then a partial frame: 12 bytes of
        // stereo are 3 samples and so 1 frame.
        const std::size_t frames = b.mData ? b.mDataByteSize / 4 / e : 0;
        for (std::size_t j = 0; j < frames; ++j) {
            // Mono is copied, not summed: 0.0f + -0.0f is +0.0f, so going through the sum would
            // lose the sign of a negative zero.
            if (e == 1) {
                out.push_back(in[j]);
                continue;
            }
            float sum = 0.0f;
            for (std::size_t c = 0; c < e; ++c) {
                sum += in[j * e + c];
            }
            // Multiplying by the rounded reciprocal can differ in the last bit from dividing by
            // the count, so the form of this expression is part of the definition.
            out.push_back(sum * (1.0f / static_cast<float>(ch)));
        }
        return out;
    }
    // The first buffer alone sets the frame count. Longer later buffers are cut off there, and
    // shorter ones stop adding at their own end.
    const std::size_t frames = list[0].mData ? list[0].mDataByteSize / 4 : 0;
    for (std::size_t j = 0; j < frames; ++j) {
        float sum = 0.0f;
        for (UInt32 k = 0; k < nb; ++k) {
            const auto *in = static_cast<const float *>(list[k].mData);
            if (in != nullptr && j < list[k].mDataByteSize / 4) {
                sum += in[j];
            }
        }
        // The gain counts buffers in the list, not buffers that had a sample for this frame, so a
        // null or short buffer makes the result quieter.
        out.push_back(sum * (1.0f / static_cast<float>(nb)));
    }
    return out;
}

// Ramps, so a swapped, shifted or skipped sample shows.
std::vector<float> ramp(std::size_t n, float from, float step = 1.0f) {
    // Whole numbers up to 2^24 are exact in a float, so ramps with a whole step can be compared
    // bit for bit. A step of 0 gives a constant signal.
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = from + step * static_cast<float>(i);
    }
    return v;
}

// --- layouts ---------------------------------------------------------------

TEST(Layout, MonoPassesThroughWhole) {
    for (UInt32 channels : {1u, 0u}) {
        // The callback works in blocks of 512 frames: 512 fills one exactly, while 700 and 5000
        // end in a shorter block.
        for (std::size_t n : {512u, 700u, 5000u}) {
            auto h = make_handle();
            BufferList list(1);
            list.set(0, ramp(n, 1.0f), channels);
            EXPECT_EQ(run_cycle(h.get(), list), 0);
            expect_identical(drain(*h), ramp(n, 1.0f));
        }
    }
}

TEST(Layout, MonoPushesWholeSamplesOnly) {
    auto h = make_handle();
    BufferList list(1);
    list.set(0, {1.5f, 2.5f});
    // The data stays two samples long and just the stated size shrinks: 3 / 4 gives no sample, and
    // 7 / 4 gives one.
    list[0].mDataByteSize = 3;
    run_cycle(h.get(), list);
    EXPECT_EQ(h->write_index, 0u);
    list[0].mDataByteSize = 7;
    run_cycle(h.get(), list);
    expect_identical(drain(*h), {1.5f});
}

TEST(Layout, InterleavedAveragesEachFrame) {
    auto h = make_handle();
    BufferList stereo(1);
    stereo.set(0, {1, 3, 10, -2, 7, 100}, 2);
    run_cycle(h.get(), stereo);
    // The frames are (1 + 3) / 2, (10 - 2) / 2 and (7 + 100) / 2.
    expect_identical(drain(*h), {2.0f, 4.0f, 53.5f});

    BufferList odd(1); // three samples of stereo: one frame, the third ignored
    odd.set(0, {2, 4, 99}, 2);
    run_cycle(h.get(), odd);
    expect_identical(drain(*h), {3.0f});

    BufferList short_frame(1); // two samples of three channels: not one frame
    short_frame.set(0, {1, 2}, 3);
    run_cycle(h.get(), short_frame);
    // Reading does not turn the write index back, so it still holds the 3 + 1 frames of the two
    // lists above, and the short frame added none.
    EXPECT_EQ(h->write_index, 4u);
}

TEST(Layout, PlanarAveragesAcrossBuffersAndIgnoresChannelCounts) {
    auto h = make_handle();
    BufferList two(2);
    two.set(0, ramp(256, 1.0f), 2); // its channel count is not consulted
    two.set(1, ramp(256, 3.0f));
    run_cycle(h.get(), two);
    const auto got = drain(*h);
    ASSERT_EQ(got.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) {
        // Frame i holds i + 1 and i + 3, which sum to 2i + 4. These values are exact, so plain
        // equality will do.
        ASSERT_EQ(got[i], (2.0f * static_cast<float>(i) + 4.0f) * 0.5f);
    }

    two.set(1, {}); // null data: adds nothing but still counts
    run_cycle(h.get(), two);
    // The gain is still 1/2 with one buffer null, so frame i is (i + 1) * 0.5.
    expect_identical(drain(*h), ramp(256, 0.5f, 0.5f));
}

TEST(Layout, ShorterLaterBuffersAddOnlyWhatTheyHold) {
    auto h = make_handle();
    BufferList list(3);
    // With constant signals the sum shows directly how many buffers reached a frame: 9, 6 or 3.
    list.set(0, ramp(700, 3.0f, 0.0f));
    list.set(1, ramp(600, 3.0f, 0.0f));
    list.set(2, ramp(10, 3.0f, 0.0f));
    list[2].mDataByteSize = 4 * 10 + 3; // a partial sample adds nothing
    run_cycle(h.get(), list);
    const auto got = drain(*h);
    ASSERT_EQ(got.size(), 700u);
    for (std::size_t i = 0; i < 700; ++i) {
        // The gain stays 1/3 throughout, so from frame 600 on the single remaining buffer comes
        // out near 1, not 3.
        const float want = (i < 10 ? 9.0f : i < 600 ? 6.0f : 3.0f) * (1.0f / 3.0f);
        ASSERT_EQ(got[i], want) << i;
    }
}

// One input that must store nothing while the callback still returns 0.
struct Rejected {
    const char *name;
    std::size_t buffers;
    UInt32 channels;
    std::size_t samples;
    UInt32 byte_size_override; // 0: follow the data
    bool null_client;
};

TEST(Layout, UnusableInputIsIgnored) {
    const Rejected cases[] = {
        {"null_client", 1, 1, 10, 0, true},
        {"zero_buffers", 0, 1, 0, 0, false},
        {"single_null_data", 1, 1, 0, 0, false},
        {"single_zero_bytes", 1, 1, 10, 0xFFFFFFFF, false},
        {"planar_null_first", 2, 1, 0, 0, false},
        {"planar_first_below_one_sample", 2, 1, 1, 3, false},
        {"interleaved_not_one_frame", 1, 4, 3, 0, false},
    };
    for (const auto &c : cases) {
        auto h = make_handle();
        BufferList list(c.buffers);
        if (c.buffers > 0) {
            list.set(0, ramp(c.samples, 1.0f), c.channels);
            // Because 0 already means no override, 0xFFFFFFFF is the marker for a stated size of
            // zero bytes.
            if (c.byte_size_override != 0) {
                list[0].mDataByteSize =
                    c.byte_size_override == 0xFFFFFFFF ? 0 : c.byte_size_override;
            }
        }
        // The second buffer is usable, so the planar rows show that a bad first buffer is enough
        // to reject the whole list.
        if (c.buffers > 1) {
            list.set(1, ramp(10, 1.0f));
        }
        EXPECT_EQ(tap_io_proc(1, nullptr, list.list(), nullptr, nullptr, nullptr,
                              c.null_client ? nullptr : h.get()),
                  0)
            << c.name;
        EXPECT_EQ(h->write_index, 0u) << c.name;
    }
    auto h = make_handle();
    EXPECT_EQ(tap_io_proc(1, nullptr, nullptr, nullptr, nullptr, nullptr, h.get()), 0);
    EXPECT_EQ(h->write_index, 0u);
}

TEST(Layout, OutputListIsNeverWritten) {
    auto h = make_handle();
    BufferList in(1);
    in.set(0, ramp(64, 1.0f), 2);
    BufferList out(1);
    // The output starts at 5 and the input at 1, so a copy of the input or a cleared buffer would
    // both show.
    out.set(0, ramp(64, 5.0f), 2);
    tap_io_proc(1, nullptr, in.list(), nullptr, out.list(), nullptr, h.get());
    expect_identical(std::vector<float>(static_cast<float *>(out[0].mData),
                                        static_cast<float *>(out[0].mData) + 64),
                     ramp(64, 5.0f));
}

// --- blocks meeting the ring ----------------------------------------------

TEST(Blocks, LaterBlocksAreStillOfferedWhenEarlierOnesAreDropped) {
    auto h = make_handle();
    seek(*h, 0);
    h->write_index = kRingCapacity - 100; // 100 free slots
    BufferList list(2);
    list.set(0, ramp(700, 1.0f));
    list.set(1, ramp(700, 1.0f));
    EXPECT_EQ(run_cycle(h.get(), list), 0);
    // The 700 frames go in as blocks of 512 and 188. The first fills the 100 free slots, and the
    // second finds no room and must not move the index past the capacity.
    EXPECT_EQ(h->write_index, kRingCapacity); // first 100 of block one, block two dropped

    std::vector<float> dst(100);
    // A read shorter than the backlog returns the newest samples, so these are the 100 just stored
    // and not the older contents of the ring.
    ASSERT_EQ(drel_read_f32(h.get(), dst.data(), 100), 100);
    expect_identical(dst, ramp(100, 1.0f));
}

TEST(Blocks, WrapAtLastSlotAcrossBlocks) {
    auto h = make_handle();
    seek(*h, kRingCapacity - 1);
    BufferList list(2);
    list.set(0, ramp(600, 1.0f));
    list.set(1, ramp(600, 1.0f));
    run_cycle(h.get(), list);
    // Both buffers are equal, so the mix is the ramp itself. Value 1 takes the last slot and value
    // m after it lands in slot m - 2: 512 in slot 510, 600 in slot 598.
    EXPECT_EQ(h->ring[kRingCapacity - 1], 1.0f);
    EXPECT_EQ(h->ring[0], 2.0f);
    EXPECT_EQ(h->ring[510], 512.0f);
    EXPECT_EQ(h->ring[511], 513.0f); // the second block starts here
    EXPECT_EQ(h->ring[598], 600.0f);
    // The index itself does not wrap at the capacity; just the slot derived from it does.
    EXPECT_EQ(h->write_index, kRingCapacity - 1 + 600);
}

// --- bit-exactness ---------------------------------------------------------

TEST(BitExact, EveryLayoutMatchesTheSequentialDefinition) {
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    // The counts sit on and beside the 512-frame block edges, and around 16; 1500 needs three
    // blocks, 512 + 512 + 476.
    const std::size_t frame_counts[] = {1, 3, 15, 16, 17, 255, 511, 512, 513, 1023, 1024, 1500};
    for (std::size_t frames : frame_counts) {
        for (UInt32 ch = 0; ch <= 9; ++ch) { // one interleaved buffer
            const std::size_t e = ch >= 2 ? ch : 1;
            BufferList list(1);
            // Up to two extra samples may leave a partial frame at the end: 512 frames of 9
            // channels get 2 left over. With few channels they can form whole frames, which
            // reference() counts too, as it works from the byte size.
            list.set(0, awkward(frames * e + (frames % 3), rng), ch);
            auto h = make_handle();
            run_cycle(h.get(), list);
            SCOPED_TRACE(::testing::Message() << "interleaved ch=" << ch << " frames=" << frames);
            expect_identical(drain(*h), reference(list));
        }
        for (std::size_t nb = 2; nb <= 9; ++nb) { // planar, one with a null buffer
            BufferList list(nb);
            for (std::size_t k = 0; k < nb; ++k) {
                list.set(k, awkward(frames, rng));
            }
            // Four buffers add samples here, but the gain must still be 1/5.
            if (nb == 5) {
                list.set(3, {});
            }
            auto h = make_handle();
            run_cycle(h.get(), list);
            SCOPED_TRACE(::testing::Message() << "planar nb=" << nb << " frames=" << frames);
            expect_identical(drain(*h), reference(list));
        }
    }
}

TEST(BitExact, SignedZerosAndSpecialSums) {
    const float inf = std::numeric_limits<float>::infinity();
    const float den = std::numeric_limits<float>::denorm_min();
    BufferList list(1);
    // (-0 + -0) from a +0 start is +0; inf - inf is NaN; denormals survive the gain.
    list.set(0, {-0.0f, -0.0f, inf, -inf, den, den, 3e38f, 3e38f}, 2);
    auto h = make_handle();
    run_cycle(h.get(), list);
    const auto got = drain(*h);
    ASSERT_EQ(got.size(), 4u);
    // Compares bits because -0.0f == 0.0f is true and would hide a wrong sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), 0u);
    EXPECT_TRUE(std::isnan(got[1]));
    // den + den is 2 * den, and half of that is den again. Applying the gain before the sum would
    // round each half to zero.
    EXPECT_EQ(got[2], den);
    // 3e38 + 3e38 is beyond the largest float, about 3.4e38, so the sum is already infinite when
    // the gain is applied.
    EXPECT_EQ(got[3], inf) << "sum overflows before the gain: no division by the count";
}

TEST(BitExact, NineChannelsUseTheSinglePrecisionGain) {
    BufferList list(1);
    std::vector<float> frame(9);
    for (int c = 0; c < 9; ++c) {
        // Multiples of 0.1f are not exact, so a different order of adds or a wider type could
        // change the last bits of the sum.
        frame[static_cast<std::size_t>(c)] = 0.1f * static_cast<float>(c + 1);
    }
    list.set(0, frame, 9);
    auto h = make_handle();
    run_cycle(h.get(), list);
    float sum = 0.0f;
    for (float x : frame) {
        sum += x;
    }
    const float gain = 1.0f / 9.0f;
    expect_identical(drain(*h), {sum * gain});
}

} // namespace
} // namespace drel::test
