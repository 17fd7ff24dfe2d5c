#include "samples/downmix.h"

#include <algorithm>

namespace drel {
namespace {

// A fixed channel count lets the compiler unroll the channel loop and
// vectorise across frames.
template <unsigned Channels>
void mix_interleaved_fixed(const float *in, std::size_t frames, float gain, float *out) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (unsigned c = 0; c < Channels; ++c) {
            sum += in[i * Channels + c];
        }
        out[i] = sum * gain;
    }
}

void mix_interleaved_any(const float *in, std::size_t frames, unsigned channels, float gain,
                         float *out) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        const float *frame = in + i * channels;
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        out[i] = sum * gain;
    }
}

std::size_t samples_in(const AudioBuffer &buffer) noexcept {
    return buffer.mData == nullptr ? 0 : buffer.mDataByteSize / sizeof(float);
}

} // namespace

void mix_interleaved(const float *in, std::size_t frames, unsigned channels, float gain,
                     float *out) noexcept {
    switch (channels) {
    case 2: return mix_interleaved_fixed<2>(in, frames, gain, out);
    case 3: return mix_interleaved_fixed<3>(in, frames, gain, out);
    case 4: return mix_interleaved_fixed<4>(in, frames, gain, out);
    case 6: return mix_interleaved_fixed<6>(in, frames, gain, out);
    case 8: return mix_interleaved_fixed<8>(in, frames, gain, out);
    default: return mix_interleaved_any(in, frames, channels, gain, out);
    }
}

void mix_planar(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                std::size_t frames, float gain, float *out) noexcept {
    // Accumulate buffer by buffer: each frame still receives its adds in
    // buffer order, and every pass is a plain vectorisable loop over the block.
    std::fill_n(out, frames, 0.0f);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t held = samples_in(buffers[k]);
        if (held <= first) {
            continue;
        }
        const std::size_t n = std::min(frames, held - first);
        const float *in = static_cast<const float *>(buffers[k].mData) + first;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] += in[i];
        }
    }
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] *= gain;
    }
}

} // namespace drel
