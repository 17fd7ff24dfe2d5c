// Mono downmix kernels for one block of frames.
//
// Every output sample is defined sequentially: a single-precision sum that
// starts at 0.0f, adds the frame's samples one after another in channel (or
// buffer) order, rounding after each add, and is then multiplied once by
// gain. The kernels may vectorise across frames, never across the adds of
// one frame, so their results are bit-identical to that definition.
#pragma once

#include "setup/platform_types.h"

#include <cstddef>

namespace drel {

inline constexpr std::size_t kMixBlockFrames = 512;

// out[i] = (sum over c < channels of in[i*channels + c]) * gain, i < frames.
void mix_interleaved(const float *in, std::size_t frames, unsigned channels, float gain,
                     float *out) noexcept;

// out[i] = (sum over k < count, in order, of buffer k's sample first + i) * gain,
// i < frames. A buffer with null data, or that holds no sample first + i,
// adds nothing to that frame.
void mix_planar(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                std::size_t frames, float gain, float *out) noexcept;

} // namespace drel
