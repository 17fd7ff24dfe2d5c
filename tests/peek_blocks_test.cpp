// A block from the server becomes buffer lists for the IO callback: data
// passes whole, a hole becomes silence of the same length (the reference
// keeps its time base), and the samples reach the ring through the callback.
#include "interface/context.h"
#include "samples/io_callback.h"
#include "setup/pulse/peek_blocks.h"
#include "support/handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace drel::test {
namespace {

using pulse::deliver_block;
using pulse::kSilenceFloats;

struct Seen {
    std::uint64_t frames = 0;
    std::vector<float> samples; // as delivered, interleaved
    std::size_t lists = 0;
};

Seen run(const void *data, std::size_t bytes, unsigned channels) {
    static const std::vector<float> silence(kSilenceFloats, 0.0f);
    Seen seen;
    deliver_block(data, bytes, channels, silence.data(),
                  [&](const AudioBufferList &list, std::uint64_t frames) {
                      EXPECT_EQ(list.mNumberBuffers, 1u);
                      EXPECT_EQ(list.mBuffers[0].mNumberChannels, channels);
                      EXPECT_EQ(list.mBuffers[0].mDataByteSize, frames * channels * sizeof(float));
                      const auto *p = static_cast<const float *>(list.mBuffers[0].mData);
                      seen.samples.insert(seen.samples.end(), p, p + frames * channels);
                      seen.frames += frames;
                      ++seen.lists;
                  });
    return seen;
}

TEST(PeekBlocks, DataPassesWholeAndIgnoresAPartialFrame) {
    std::vector<float> data(2 * 480 + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<float>(i);
    }
    const Seen seen = run(data.data(), data.size() * sizeof(float), 2);
    EXPECT_EQ(seen.frames, 480u);
    EXPECT_EQ(seen.lists, 1u);
    EXPECT_EQ(seen.samples, std::vector<float>(data.begin(), data.end() - 1));
}

TEST(PeekBlocks, AHoleBecomesSilenceOfTheSameLength) {
    struct Case {
        std::size_t frames;
        unsigned channels;
    };
    // Around the size of one piece of silence, and many pieces.
    for (const Case c : {Case{1, 2}, Case{480, 2}, Case{kSilenceFloats / 2, 2},
                         Case{kSilenceFloats / 2 + 1, 2}, Case{48000, 6}, Case{100, 32}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.channels));
        const Seen seen = run(nullptr, c.frames * c.channels * sizeof(float), c.channels);
        EXPECT_EQ(seen.frames, c.frames);
        EXPECT_EQ(seen.samples, std::vector<float>(c.frames * c.channels, 0.0f));
    }
}

TEST(PeekBlocks, NothingWithoutAWholeFrameOrChannels) {
    const float x[3] = {1, 2, 3};
    EXPECT_EQ(run(x, sizeof x, 4).lists, 0u);
    EXPECT_EQ(run(x, sizeof x, 0).lists, 0u);
    EXPECT_EQ(run(nullptr, 4, 2).lists, 0u);
}

// Through the IO callback: signal, hole, signal reads back with the hole's
// time in place as zeros.
TEST(PeekBlocks, TheRingKeepsTheHolesTime) {
    Handle h = make_handle();
    std::vector<float> before(2 * 100, 1.0f), after(2 * 50, 2.0f);
    static const std::vector<float> silence(kSilenceFloats, 0.0f);
    auto to_ring = [&](const AudioBufferList &list, std::uint64_t) {
        tap_io_proc(0, nullptr, &list, nullptr, nullptr, nullptr, h.get());
    };
    deliver_block(before.data(), before.size() * sizeof(float), 2, silence.data(), to_ring);
    deliver_block(nullptr, 2 * 70 * sizeof(float), 2, silence.data(), to_ring);
    deliver_block(after.data(), after.size() * sizeof(float), 2, silence.data(), to_ring);
    std::vector<float> out(1000);
    ASSERT_EQ(drel_read_f32(h.get(), out.data(), 1000), 220);
    std::vector<float> want(100, 1.0f);
    want.resize(170, 0.0f);
    want.resize(220, 2.0f);
    out.resize(220);
    EXPECT_EQ(out, want);
}

} // namespace
} // namespace drel::test
