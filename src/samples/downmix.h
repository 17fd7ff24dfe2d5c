// Mono downmix kernels for one block of frames.
//
// Every output sample is defined sequentially: a single-precision sum that
// starts at 0.0f, adds the frame's samples one after another in channel (or
// buffer) order, rounding after each add, and is then multiplied once by
// gain. The kernels vectorise across frames, never across the adds of one
// frame, so their results are bit-identical to that definition on every
// instruction set.
//
// On x86-64 the kernels come in variants for several instruction sets
// (baseline SSE, AVX2, AVX-512). The widest one the CPU supports is picked
// once, when the library loads, so the calls below are plain indirect calls;
// every wider variant does the baseline's work in fewer instructions, so the
// widest is never the slower choice (downmix.cpp says how).
#pragma once

#include "setup/platform_types.h"

#include <cstddef>
#include <span>

namespace drel {

// out[i] = (sum over c < channels of in[i*channels + c]) * gain, i < frames.
using InterleavedKernel = void (*)(const float *in, std::size_t frames, unsigned channels,
                                   float gain, float *out) noexcept;

// out[i] = (sum over k < count, in order, of buffer k's sample first + i) * gain,
// i < frames. A buffer with null data, or that holds no sample first + i,
// adds nothing to that frame.
using PlanarKernel = void (*)(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                              std::size_t frames, float gain, float *out) noexcept;

struct MixVariant {
    const char *name;
    bool supported; // by this CPU
    InterleavedKernel interleaved;
    PlanarKernel planar;
};

// Every compiled variant, baseline first; tests run each supported one.
std::span<const MixVariant> mix_variants() noexcept;

// The variant in use: the widest the CPU supports.
const MixVariant &active_mix_variant() noexcept;

inline void mix_interleaved(const float *in, std::size_t frames, unsigned channels, float gain,
                            float *out) noexcept {
    active_mix_variant().interleaved(in, frames, channels, gain, out);
}

inline void mix_planar(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                       std::size_t frames, float gain, float *out) noexcept {
    active_mix_variant().planar(buffers, count, first, frames, gain, out);
}

} // namespace drel
