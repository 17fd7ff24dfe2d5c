// Every compiled downmix variant the CPU supports gives bit-identical
// results to the sequential definition: channel counts 1 to 9 (and more),
// frame counts around vector widths and the 512-frame block, planar lists
// with null and short buffers.
#include "samples/downmix.h"
#include "support/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace drel::test {
namespace {

// Runs each entry of mix_variants() through the same generated input as a plain scalar loop and
// compares the two outputs. The sequential_ functions supply the expected values, and the Variant
// fixture supplies the input generator and skips entries this CPU can't run. Separate tests cover
// interleaved input, interleaved input at shifted addresses, and planar buffer lists. A last test,
// which takes no parameter, checks which entry the library selected.
const std::size_t kFrameCounts[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 255, 511, 512};

// Float addition depends on order, so channels are summed from 0 upwards and the sum is scaled
// once at the end. The gain is a rounded reciprocal: multiplying by it can differ in the last bit
// from dividing by ch, so the tests pass the kernels the same 1.0f / ch.
std::vector<float> sequential_interleaved(const std::vector<float> &in, std::size_t frames,
                                          unsigned ch) {
    std::vector<float> out(frames);
    const float gain = 1.0f / static_cast<float>(ch);
    for (std::size_t j = 0; j < frames; ++j) {
        float sum = 0.0f;
        for (unsigned c = 0; c < ch; ++c) {
            sum += in[j * ch + c];
        }
        out[j] = sum * gain;
    }
    return out;
}

std::vector<float> sequential_planar(const std::vector<AudioBuffer> &buffers, std::size_t first,
                                     std::size_t frames) {
    std::vector<float> out(frames);
    // Null and short buffers still count here: with three buffers of which one is null, the other
    // two are summed and scaled by 1/3, not 1/2.
    const float gain = 1.0f / static_cast<float>(buffers.size());
    for (std::size_t j = 0; j < frames; ++j) {
        float sum = 0.0f;
        for (const auto &b : buffers) {
            // A buffer that has run out adds nothing, while the others go on contributing to the
            // same frame. The limit is in floats from the start of the buffer, so `first` counts
            // against it.
            if (b.mData != nullptr && first + j < b.mDataByteSize / sizeof(float)) {
                sum += static_cast<const float *>(b.mData)[first + j];
            }
        }
        out[j] = sum * gain;
    }
    return out;
}

class Variant : public ::testing::TestWithParam<MixVariant> {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no kernel executes instructions
        // the CPU lacks.
        if (!GetParam().supported) {
            GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
        }
    }
    // The fixed seed makes runs repeatable. GoogleTest builds a new fixture for each test, so
    // every variant sees the same sequence of inputs in a given test.
    std::mt19937 rng_{99};
};

TEST_P(Variant, InterleavedIsBitExact) {
    for (unsigned ch : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u}) {
        for (std::size_t frames : kFrameCounts) {
            const auto in = awkward(frames * ch, rng_);
            std::vector<float> out(frames, -1.0f);
            GetParam().interleaved(in.data(), frames, ch, 1.0f / static_cast<float>(ch),
                                   out.data());
            SCOPED_TRACE(::testing::Message() << "channels " << ch << ", frames " << frames);
            expect_identical(out, sequential_interleaved(in, frames, ch));
        }
    }
}

// A float `offset` floats past a 64-byte boundary, inside storage that has
// 16 floats to spare.
float *past_boundary(std::vector<float> &storage, std::size_t offset) {
    // `aligned` is the distance in floats to the next boundary. Storage 16 bytes past one gives
    // (64 - 16) / 4 = 12; with offset 5 the index is 17 % 16 = 1, which is 20 bytes past the
    // boundary, or 5 floats. The wrap keeps the index at 15 or less, so the data still fits in the
    // spare room.
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) % 64;
    const std::size_t aligned = (64 - misalignment) % 64 / sizeof(float);
    return storage.data() + (aligned + offset) % 16;
}

// The wide kernels move their loop to the first frame that starts on a
// 64-byte boundary (of the input, or for one channel of the output) after a
// first step; every address a float can have must give the same results.
TEST_P(Variant, InterleavedIsBitExactAtEveryAddress) {
    for (unsigned ch : {1u, 2u, 4u, 6u, 8u}) {
        for (std::size_t frames : {16u, 17u, 47u, 100u}) {
            std::vector<float> in_storage(frames * ch + 16), out_storage(frames + 16);
            for (std::size_t offset = 0; offset < 16; ++offset) {
                const auto in = awkward(frames * ch, rng_);
                float *at = past_boundary(in_storage, offset);
                std::copy(in.begin(), in.end(), at);
                // The storage is reused across offsets, so it is refilled to keep results of the
                // previous pass from standing in for frames a kernel didn't write.
                std::fill(out_storage.begin(), out_storage.end(), -1.0f);
                // Output offsets run opposite to input offsets: input 0 pairs with output 15. The
                // two are never equal, so input and output never share an alignment.
                float *out_at = past_boundary(out_storage, 15 - offset);
                GetParam().interleaved(at, frames, ch, 1.0f / static_cast<float>(ch), out_at);
                SCOPED_TRACE(::testing::Message()
                             << "channels " << ch << ", frames " << frames << ", input "
                             << offset * sizeof(float) << " bytes past a 64-byte boundary");
                expect_identical(std::vector<float>(out_at, out_at + frames),
                                 sequential_interleaved(in, frames, ch));
            }
        }
    }
}

TEST_P(Variant, PlanarIsBitExactWithNullAndShortBuffers) {
    for (std::size_t count = 1; count <= 9; ++count) {
        for (std::size_t frames : kFrameCounts) {
            for (int shape = 0; shape < 3; ++shape) { // whole, a null buffer, a short buffer
                std::vector<std::vector<float>> data(count);
                std::vector<AudioBuffer> buffers(count);
                // Only the short-buffer shape starts at a non-zero frame, so it also checks that
                // the limit accounts for `first`.
                const std::size_t first = shape == 2 ? 5 : 0;
                for (std::size_t k = 0; k < count; ++k) {
                    std::size_t held = first + frames;
                    if (shape == 2 && k == count - 1) {
                        // With 8 frames the last buffer holds 5 + 4 = 9 floats: it feeds frames 0
                        // to 3 and is silent from frame 4. With 1 frame it holds 5 and contributes
                        // nothing.
                        held = first + frames / 2;
                    }
                    data[k] = awkward(held, rng_);
                    buffers[k] =
                        AudioBuffer{1, static_cast<UInt32>(held * sizeof(float)), data[k].data()};
                }
                // The byte size stays as it was, so a kernel has to look at the pointer itself. A
                // single buffer is left whole.
                if (shape == 1 && count > 1) {
                    buffers[count / 2].mData = nullptr;
                }
                std::vector<float> out(frames, -1.0f);
                GetParam().planar(buffers.data(), count, first, frames,
                                  1.0f / static_cast<float>(count), out.data());
                SCOPED_TRACE(::testing::Message() << "buffers " << count << ", frames " << frames
                                                  << ", shape " << shape);
                expect_identical(out, sequential_planar(buffers, first, frames));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compiled, Variant,
                         ::testing::ValuesIn(mix_variants().begin(), mix_variants().end()),
                         [](const auto &info) {
                             // The index keeps the generated names unique, which GoogleTest
                             // requires, even if two entries share a name.
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

TEST(Variant, TheWidestSupportedOneIsActive) {
    const MixVariant *widest = nullptr;
    for (const auto &v : mix_variants()) {
        if (v.supported) {
            // The last supported entry wins, so this relies on mix_variants() being ordered from
            // narrowest to widest.
            widest = &v;
        }
    }
    ASSERT_NE(widest, nullptr);
    EXPECT_STREQ(active_mix_variant().name, widest->name);
    std::printf("active downmix variant: %s\n", active_mix_variant().name);
}

} // namespace
} // namespace drel::test
