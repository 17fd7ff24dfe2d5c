// Packet samples in the encodings a Windows mix format may use, turned into
// the float32 the library's downmix reads. The audio engine's mix format is
// float32 nearly everywhere, and the capture asks for float32 anyway; these
// serve an endpoint that hands out its integer mix format instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drel::wasapi {

enum class SampleEncoding {
    Float32,
    Int16,
    Int24, // 3 bytes, little-endian
    Int32, // also 24 valid bits left-justified in 32 (the usual "24-bit" mix format)
};

constexpr std::size_t bytes_per_sample(SampleEncoding e) noexcept {
    switch (e) {
    case SampleEncoding::Int16: return 2;
    case SampleEncoding::Int24: return 3;
    case SampleEncoding::Float32:
    case SampleEncoding::Int32: return 4;
    }
    return 4;
}

// Converts `samples` samples (frames times channels) from `in` to `out`.
// Full scale maps to [-1, 1): the most negative integer becomes exactly -1.
inline void to_float(SampleEncoding encoding, const unsigned char *in, std::size_t samples,
                     float *out) noexcept {
    switch (encoding) {
    case SampleEncoding::Float32: std::memcpy(out, in, samples * sizeof(float)); return;
    case SampleEncoding::Int16:
        for (std::size_t i = 0; i < samples; ++i) {
            std::int16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
        return;
    case SampleEncoding::Int24:
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned char *p = in + 3 * i;
            // Into the top three bytes of a 32-bit value: the sign comes along.
            const auto u = static_cast<std::uint32_t>(p[0]) << 8 |
                           static_cast<std::uint32_t>(p[1]) << 16 |
                           static_cast<std::uint32_t>(p[2]) << 24;
            out[i] = static_cast<float>(static_cast<std::int32_t>(u)) * (1.0f / 2147483648.0f);
        }
        return;
    case SampleEncoding::Int32:
        for (std::size_t i = 0; i < samples; ++i) {
            std::int32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
        return;
    }
}

} // namespace drel::wasapi
