#include "samples/downmix.h"

#include <algorithm>
#include <array>
#include <cstdint>

// x86-64: the common layouts have kernels written with SSE intrinsics (every
// x86-64 CPU has SSE2, and MSVC builds them too). GCC and Clang (Linux,
// macOS, mingw-w64) add AVX2 and AVX-512 copies, chosen at load time; MSVC
// builds the baseline alone. arm64: the portable loops below are the kernels
// for 1, 2 and 4 channels (GCC and Clang turn them into NEON de-interleaving
// loads, ld2 and ld4, which scripts/check-arm64 keeps checking); 6 and 8
// channels, which they vectorise poorly or not at all, have NEON kernels.
#if defined(__x86_64__) || (defined(_M_X64) && !defined(_M_ARM64EC))
#define DREL_X86 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from vectors initialised from themselves
// (_mm512_undefined_ps), which its own -Wmaybe-uninitialized then reports
// wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#else
#define DREL_X86 0
#endif

#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define DREL_NEON 1
#include <arm_neon.h>
#else
#define DREL_NEON 0
#endif

#if DREL_X86 && (defined(__GNUC__) || defined(__clang__))
#define DREL_X86_DISPATCH 1
#else
#define DREL_X86_DISPATCH 0
#endif

#if DREL_X86_DISPATCH && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace drel {
namespace {

#if defined(_MSC_VER) && !defined(__clang__)
#define DREL_INLINE __forceinline
#define DREL_NOINLINE __declspec(noinline)
#else
#define DREL_INLINE [[gnu::always_inline]] inline
#define DREL_NOINLINE [[gnu::noinline]]
#endif

DREL_INLINE std::size_t samples_in(const AudioBuffer &buffer) noexcept {
    return buffer.mData == nullptr ? 0 : buffer.mDataByteSize / sizeof(float);
}

DREL_INLINE bool all_whole(const AudioBuffer *buffers, std::size_t count,
                           std::size_t end) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        if (samples_in(buffers[k]) < end) {
            return false;
        }
    }
    return true;
}

DREL_INLINE const float *samples_from(const AudioBuffer &buffer, std::size_t first) noexcept {
    return static_cast<const float *>(buffer.mData) + first;
}

// --- the portable loops -------------------------------------------------------
//
// The definition itself, one frame after another. A fixed channel count lets
// the compiler unroll the channel loop and vectorise across frames where it
// can (at -O3). One function per count, out of line, so that each loop's
// code can be read on its own (scripts/check-arm64 does).

template <unsigned Channels>
DREL_NOINLINE void interleaved_fixed(const float *in, std::size_t frames, float gain,
                                     float *out) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (unsigned c = 0; c < Channels; ++c) {
            sum += in[i * Channels + c];
        }
        out[i] = sum * gain;
    }
}

DREL_INLINE void interleaved_any(const float *in, std::size_t frames, unsigned channels, float gain,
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

DREL_INLINE void interleaved_portable(const float *in, std::size_t frames, unsigned channels,
                                      float gain, float *out) noexcept {
    switch (channels) {
    case 1: return interleaved_fixed<1>(in, frames, gain, out);
    case 2: return interleaved_fixed<2>(in, frames, gain, out);
    case 3: return interleaved_fixed<3>(in, frames, gain, out);
    case 4: return interleaved_fixed<4>(in, frames, gain, out);
    case 5: return interleaved_fixed<5>(in, frames, gain, out);
    case 6: return interleaved_fixed<6>(in, frames, gain, out);
    case 7: return interleaved_fixed<7>(in, frames, gain, out);
    case 8: return interleaved_fixed<8>(in, frames, gain, out);
    case 9: return interleaved_fixed<9>(in, frames, gain, out);
    default: return interleaved_any(in, frames, channels, gain, out);
    }
}

// Planar: accumulate buffer by buffer; each frame still receives its adds in
// buffer order. The common two-buffer case with both buffers whole is fused
// into one pass.
DREL_INLINE void planar_portable(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                                 std::size_t frames, float gain, float *out) noexcept {
    if (count == 2 && all_whole(buffers, 2, first + frames)) {
        const float *a = samples_from(buffers[0], first);
        const float *b = samples_from(buffers[1], first);
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] = (0.0f + a[i] + b[i]) * gain;
        }
        return;
    }
    std::fill_n(out, frames, 0.0f);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t held = samples_in(buffers[k]);
        if (held <= first) {
            continue;
        }
        const std::size_t n = std::min(frames, held - first);
        const float *in = samples_from(buffers[k], first);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] += in[i];
        }
    }
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] *= gain;
    }
}

#if DREL_X86
// --- x86-64 kernels ------------------------------------------------------------
//
// The speed of auto-vectorised code for interleaved strides is a matter of
// luck: for 2, 4 and 8 channels GCC 12's AVX2 copy de-interleaves with
// lane-crossing permutes of overlapping loads, 3 to 6 times slower than its
// own SSE2 copy on AMD Zen 2. So the common layouts (1, 2, 4, 6 and 8
// channels, planar buffers) are de-interleaved here by hand, each wider
// instruction set doing what the baseline does with no more loads, and
// fewer shuffles and arithmetic instructions, per byte:
//   * SSE (baseline): 4 frames per step, shuffles within registers (the 4x4
//     transpose for 4 and 8 channels);
//   * AVX2: the same shuffles on two 128-bit lanes at once, lane 0 holding
//     frames 0-3 of a step and lane 1 frames 4-7; a load and a
//     load-and-insert fill the lanes, so nothing crosses lanes;
//   * AVX-512: 16 frames per step; the 4x4 transpose within 128-bit lanes
//     for 4 and 8 channels, then one permute to put the frames in order;
//     two-source permutes (vpermt2ps) for 2 and 6 channels.
// Every step sums each frame's channels in order from 0.0f, so the results
// are those of the definition. A remainder shorter than a step is handled
// by one more step that ends at the last frame (it rewrites a few outputs
// with the same values); blocks shorter than one step go frame by frame.

template <unsigned Channels> DREL_INLINE float mix_frame(const float *frame, float gain) noexcept {
    float sum = 0.0f;
    for (unsigned c = 0; c < Channels; ++c) {
        sum += frame[c];
    }
    return sum * gain;
}

// Baseline: SSE.
template <unsigned Channels> DREL_INLINE __m128 sum_sse(const float *p) noexcept {
    const __m128 zero = _mm_setzero_ps();
    if constexpr (Channels == 1) {
        return _mm_add_ps(zero, _mm_loadu_ps(p));
    } else if constexpr (Channels == 2) {
        const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
        const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        return _mm_add_ps(_mm_add_ps(zero, left), right);
    } else if constexpr (Channels == 4) {
        __m128 c0 = _mm_loadu_ps(p), c1 = _mm_loadu_ps(p + 4), c2 = _mm_loadu_ps(p + 8),
               c3 = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(zero, c0), c1), c2), c3);
    } else if constexpr (Channels == 6) {
        // Frames 0-1 in v0-v2, 2-3 in v3-v5. First gather channel pairs of
        // two frames (c0 c1 | c0 c1), then split the pairs.
        const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4), v2 = _mm_loadu_ps(p + 8),
                     v3 = _mm_loadu_ps(p + 12), v4 = _mm_loadu_ps(p + 16),
                     v5 = _mm_loadu_ps(p + 20);
        const __m128 a01 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 1, 0));
        const __m128 b01 = _mm_shuffle_ps(v0, v2, _MM_SHUFFLE(1, 0, 3, 2));
        const __m128 c01 = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(3, 2, 1, 0));
        const __m128 a23 = _mm_shuffle_ps(v3, v4, _MM_SHUFFLE(3, 2, 1, 0));
        const __m128 b23 = _mm_shuffle_ps(v3, v5, _MM_SHUFFLE(1, 0, 3, 2));
        const __m128 c23 = _mm_shuffle_ps(v4, v5, _MM_SHUFFLE(3, 2, 1, 0));
        constexpr int even = _MM_SHUFFLE(2, 0, 2, 0), odd = _MM_SHUFFLE(3, 1, 3, 1);
        __m128 sum = _mm_add_ps(zero, _mm_shuffle_ps(a01, a23, even));
        sum = _mm_add_ps(sum, _mm_shuffle_ps(a01, a23, odd));
        sum = _mm_add_ps(sum, _mm_shuffle_ps(b01, b23, even));
        sum = _mm_add_ps(sum, _mm_shuffle_ps(b01, b23, odd));
        sum = _mm_add_ps(sum, _mm_shuffle_ps(c01, c23, even));
        return _mm_add_ps(sum, _mm_shuffle_ps(c01, c23, odd));
    } else {
        static_assert(Channels == 8);
        __m128 c0 = _mm_loadu_ps(p), c1 = _mm_loadu_ps(p + 8), c2 = _mm_loadu_ps(p + 16),
               c3 = _mm_loadu_ps(p + 24);
        __m128 c4 = _mm_loadu_ps(p + 4), c5 = _mm_loadu_ps(p + 12), c6 = _mm_loadu_ps(p + 20),
               c7 = _mm_loadu_ps(p + 28);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        _MM_TRANSPOSE4_PS(c4, c5, c6, c7);
        __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(zero, c0), c1), c2), c3);
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sum, c4), c5), c6), c7);
    }
}

template <unsigned Channels>
DREL_INLINE void interleaved_sse(const float *in, std::size_t frames, float gain,
                                 float *out) noexcept {
    constexpr std::size_t step = 4;
    if (frames < step) {
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] = mix_frame<Channels>(in + i * Channels, gain);
        }
        return;
    }
    const __m128 g = _mm_set1_ps(gain);
    std::size_t i = 0;
    for (; i + step <= frames; i += step) {
        _mm_storeu_ps(out + i, _mm_mul_ps(sum_sse<Channels>(in + i * Channels), g));
    }
    if (i < frames) {
        i = frames - step;
        _mm_storeu_ps(out + i, _mm_mul_ps(sum_sse<Channels>(in + i * Channels), g));
    }
}

// Buffers all holding the frames asked for: sum them in registers, 16
// frames at a time.
DREL_INLINE void planar_whole_sse(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                                  std::size_t frames, float gain, float *out) noexcept {
    const __m128 g = _mm_set1_ps(gain);
    const __m128 zero = _mm_setzero_ps();
    std::size_t i = 0;
    if (count == 2) { // the common case, its two pointers kept in registers
        const float *a = samples_from(buffers[0], first), *b = samples_from(buffers[1], first);
        for (; i + 8 <= frames; i += 8) {
            const __m128 s0 =
                _mm_add_ps(_mm_add_ps(zero, _mm_loadu_ps(a + i)), _mm_loadu_ps(b + i));
            const __m128 s1 =
                _mm_add_ps(_mm_add_ps(zero, _mm_loadu_ps(a + i + 4)), _mm_loadu_ps(b + i + 4));
            _mm_storeu_ps(out + i, _mm_mul_ps(s0, g));
            _mm_storeu_ps(out + i + 4, _mm_mul_ps(s1, g));
        }
    }
    for (; i + 16 <= frames; i += 16) {
        __m128 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (std::size_t k = 0; k < count; ++k) {
            const float *p = samples_from(buffers[k], first + i);
            s0 = _mm_add_ps(s0, _mm_loadu_ps(p));
            s1 = _mm_add_ps(s1, _mm_loadu_ps(p + 4));
            s2 = _mm_add_ps(s2, _mm_loadu_ps(p + 8));
            s3 = _mm_add_ps(s3, _mm_loadu_ps(p + 12));
        }
        _mm_storeu_ps(out + i, _mm_mul_ps(s0, g));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(s1, g));
        _mm_storeu_ps(out + i + 8, _mm_mul_ps(s2, g));
        _mm_storeu_ps(out + i + 12, _mm_mul_ps(s3, g));
    }
    for (; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < count; ++k) {
            sum += samples_from(buffers[k], first)[i];
        }
        out[i] = sum * gain;
    }
}
#endif // DREL_X86

// --- the variants -----------------------------------------------------------

#if DREL_X86
// Channel counts without a kernel of their own take the portable loops, in
// the baseline's compilation alone (see above: the auto-vectoriser's wider
// copies are not reliably faster).
void interleaved_baseline(const float *in, std::size_t frames, unsigned channels, float gain,
                          float *out) noexcept {
    switch (channels) {
    case 1: return interleaved_sse<1>(in, frames, gain, out);
    case 2: return interleaved_sse<2>(in, frames, gain, out);
    case 4: return interleaved_sse<4>(in, frames, gain, out);
    case 6: return interleaved_sse<6>(in, frames, gain, out);
    case 8: return interleaved_sse<8>(in, frames, gain, out);
    default: return interleaved_portable(in, frames, channels, gain, out);
    }
}

void planar_baseline(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                     std::size_t frames, float gain, float *out) noexcept {
    if (all_whole(buffers, count, first + frames)) {
        return planar_whole_sse(buffers, count, first, frames, gain, out);
    }
    planar_portable(buffers, count, first, frames, gain, out);
}
#else
#if DREL_NEON
// arm64: 4 frames per step. ld3 and ld4 split two frames into vectors
// holding channels c and c + 3 (c + 4) of both; the unzips of two such
// vectors give one channel of 4 frames.
template <unsigned Channels> DREL_INLINE float32x4_t sum_neon(const float *p) noexcept {
    float32x4_t sum = vdupq_n_f32(0.0f);
    if constexpr (Channels == 6) {
        const float32x4x3_t a = vld3q_f32(p), b = vld3q_f32(p + 12);
        for (int c = 0; c < 3; ++c) { // channels 0 1 2
            sum = vaddq_f32(sum, vuzp1q_f32(a.val[c], b.val[c]));
        }
        for (int c = 0; c < 3; ++c) { // channels 3 4 5
            sum = vaddq_f32(sum, vuzp2q_f32(a.val[c], b.val[c]));
        }
    } else {
        static_assert(Channels == 8);
        const float32x4x4_t a = vld4q_f32(p), b = vld4q_f32(p + 16);
        for (int c = 0; c < 4; ++c) { // channels 0 to 3
            sum = vaddq_f32(sum, vuzp1q_f32(a.val[c], b.val[c]));
        }
        for (int c = 0; c < 4; ++c) { // channels 4 to 7
            sum = vaddq_f32(sum, vuzp2q_f32(a.val[c], b.val[c]));
        }
    }
    return sum;
}

template <unsigned Channels>
DREL_NOINLINE void interleaved_neon(const float *in, std::size_t frames, float gain,
                                    float *out) noexcept {
    constexpr std::size_t step = 4;
    if (frames < step) {
        return interleaved_fixed<Channels>(in, frames, gain, out);
    }
    std::size_t i = 0;
    for (; i + step <= frames; i += step) {
        vst1q_f32(out + i, vmulq_n_f32(sum_neon<Channels>(in + i * Channels), gain));
    }
    if (i < frames) {
        i = frames - step;
        vst1q_f32(out + i, vmulq_n_f32(sum_neon<Channels>(in + i * Channels), gain));
    }
}
#endif

void interleaved_baseline(const float *in, std::size_t frames, unsigned channels, float gain,
                          float *out) noexcept {
#if DREL_NEON
    switch (channels) {
    case 6: return interleaved_neon<6>(in, frames, gain, out);
    case 8: return interleaved_neon<8>(in, frames, gain, out);
    default: break;
    }
#endif
    interleaved_portable(in, frames, channels, gain, out);
}

void planar_baseline(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                     std::size_t frames, float gain, float *out) noexcept {
    planar_portable(buffers, count, first, frames, gain, out);
}
#endif

#if DREL_X86_DISPATCH
#define DREL_AVX2 [[gnu::target("avx2")]]
#define DREL_AVX512 [[gnu::target("avx512f,avx512vl")]]

// AVX2: frames 0-3 of a step in lane 0, 4-7 in lane 1.
DREL_AVX2 DREL_INLINE __m256 lanes(const float *low, const float *high) noexcept {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

DREL_AVX2 DREL_INLINE void transpose4(__m256 &a, __m256 &b, __m256 &c, __m256 &d) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
    const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

template <unsigned Channels> DREL_AVX2 DREL_INLINE __m256 sum_avx2(const float *p) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    const float *q = p + 4 * Channels; // frames 4-7
    if constexpr (Channels == 1) {
        return _mm256_add_ps(zero, _mm256_loadu_ps(p));
    } else if constexpr (Channels == 2) {
        const __m256 a = lanes(p, q), b = lanes(p + 4, q + 4);
        const __m256 left = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 right = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        return _mm256_add_ps(_mm256_add_ps(zero, left), right);
    } else if constexpr (Channels == 4) {
        __m256 c0 = lanes(p, q), c1 = lanes(p + 4, q + 4), c2 = lanes(p + 8, q + 8),
               c3 = lanes(p + 12, q + 12);
        transpose4(c0, c1, c2, c3);
        return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(zero, c0), c1), c2), c3);
    } else if constexpr (Channels == 6) {
        // As in sum_sse<6>, on both lanes.
        const __m256 v0 = lanes(p, q), v1 = lanes(p + 4, q + 4), v2 = lanes(p + 8, q + 8),
                     v3 = lanes(p + 12, q + 12), v4 = lanes(p + 16, q + 16),
                     v5 = lanes(p + 20, q + 20);
        const __m256 a01 = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 1, 0));
        const __m256 b01 = _mm256_shuffle_ps(v0, v2, _MM_SHUFFLE(1, 0, 3, 2));
        const __m256 c01 = _mm256_shuffle_ps(v1, v2, _MM_SHUFFLE(3, 2, 1, 0));
        const __m256 a23 = _mm256_shuffle_ps(v3, v4, _MM_SHUFFLE(3, 2, 1, 0));
        const __m256 b23 = _mm256_shuffle_ps(v3, v5, _MM_SHUFFLE(1, 0, 3, 2));
        const __m256 c23 = _mm256_shuffle_ps(v4, v5, _MM_SHUFFLE(3, 2, 1, 0));
        constexpr int even = _MM_SHUFFLE(2, 0, 2, 0), odd = _MM_SHUFFLE(3, 1, 3, 1);
        __m256 sum = _mm256_add_ps(zero, _mm256_shuffle_ps(a01, a23, even));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(a01, a23, odd));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(b01, b23, even));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(b01, b23, odd));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(c01, c23, even));
        return _mm256_add_ps(sum, _mm256_shuffle_ps(c01, c23, odd));
    } else {
        static_assert(Channels == 8);
        __m256 c0 = lanes(p, q), c1 = lanes(p + 8, q + 8), c2 = lanes(p + 16, q + 16),
               c3 = lanes(p + 24, q + 24);
        __m256 c4 = lanes(p + 4, q + 4), c5 = lanes(p + 12, q + 12), c6 = lanes(p + 20, q + 20),
               c7 = lanes(p + 28, q + 28);
        transpose4(c0, c1, c2, c3);
        transpose4(c4, c5, c6, c7);
        __m256 sum =
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(zero, c0), c1), c2), c3);
        return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sum, c4), c5), c6), c7);
    }
}

template <unsigned Channels>
DREL_AVX2 DREL_INLINE void interleaved_avx2_fixed(const float *in, std::size_t frames, float gain,
                                                  float *out) noexcept {
    constexpr std::size_t step = 8;
    if (frames < step) {
        return interleaved_sse<Channels>(in, frames, gain, out);
    }
    const __m256 g = _mm256_set1_ps(gain);
    std::size_t i = 0;
    for (; i + step <= frames; i += step) {
        _mm256_storeu_ps(out + i, _mm256_mul_ps(sum_avx2<Channels>(in + i * Channels), g));
    }
    if (i < frames) {
        i = frames - step;
        _mm256_storeu_ps(out + i, _mm256_mul_ps(sum_avx2<Channels>(in + i * Channels), g));
    }
}

DREL_AVX2 DREL_INLINE void planar_whole_avx2(const AudioBuffer *buffers, std::size_t count,
                                             std::size_t first, std::size_t frames, float gain,
                                             float *out) noexcept {
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 zero = _mm256_setzero_ps();
    std::size_t i = 0;
    if (count == 2) { // the common case, its two pointers kept in registers
        const float *a = samples_from(buffers[0], first), *b = samples_from(buffers[1], first);
        for (; i + 16 <= frames; i += 16) {
            const __m256 s0 =
                _mm256_add_ps(_mm256_add_ps(zero, _mm256_loadu_ps(a + i)), _mm256_loadu_ps(b + i));
            const __m256 s1 = _mm256_add_ps(_mm256_add_ps(zero, _mm256_loadu_ps(a + i + 8)),
                                            _mm256_loadu_ps(b + i + 8));
            _mm256_storeu_ps(out + i, _mm256_mul_ps(s0, g));
            _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(s1, g));
        }
    }
    for (; i + 32 <= frames; i += 32) {
        __m256 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (std::size_t k = 0; k < count; ++k) {
            const float *p = samples_from(buffers[k], first + i);
            s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p));
            s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + 8));
            s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + 16));
            s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + 24));
        }
        _mm256_storeu_ps(out + i, _mm256_mul_ps(s0, g));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(s1, g));
        _mm256_storeu_ps(out + i + 16, _mm256_mul_ps(s2, g));
        _mm256_storeu_ps(out + i + 24, _mm256_mul_ps(s3, g));
    }
    if (i < frames) {
        planar_whole_sse(buffers, count, first + i, frames - i, gain, out + i);
    }
}

DREL_AVX2 void interleaved_avx2(const float *in, std::size_t frames, unsigned channels, float gain,
                                float *out) noexcept {
    switch (channels) {
    case 1: return interleaved_avx2_fixed<1>(in, frames, gain, out);
    case 2: return interleaved_avx2_fixed<2>(in, frames, gain, out);
    case 4: return interleaved_avx2_fixed<4>(in, frames, gain, out);
    case 6: return interleaved_avx2_fixed<6>(in, frames, gain, out);
    case 8: return interleaved_avx2_fixed<8>(in, frames, gain, out);
    default: return interleaved_baseline(in, frames, channels, gain, out);
    }
}

DREL_AVX2 void planar_avx2(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                           std::size_t frames, float gain, float *out) noexcept {
    if (all_whole(buffers, count, first + frames)) {
        return planar_whole_avx2(buffers, count, first, frames, gain, out);
    }
    planar_baseline(buffers, count, first, frames, gain, out);
}

// AVX-512: 16 frames per step. evens/odds split the 32 floats of a and b.
DREL_AVX512 DREL_INLINE __m512 evens(__m512 a, __m512 b) noexcept {
    const __m512i index =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    return _mm512_permutex2var_ps(a, index, b);
}

DREL_AVX512 DREL_INLINE __m512 odds(__m512 a, __m512 b) noexcept {
    const __m512i index =
        _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_permutex2var_ps(a, index, b);
}

// Six channels as three pairs of floats (one double each): gathers pair
// `Pair` of 8 frames from the 24 doubles in v0, v1, v2.
template <int Pair>
DREL_AVX512 DREL_INLINE __m512 pairs_of6(__m512 v0, __m512 v1, __m512 v2) noexcept {
    // Pair j of frame f is double 3f + j: those below 16 (frames 0-5 for
    // pair 0, 0-4 for the others) come from v0 and v1, the rest from v2.
    const __m512i from01 =
        _mm512_setr_epi64(Pair, Pair + 3, Pair + 6, Pair + 9, Pair + 12, Pair == 0 ? 15 : 0, 0, 0);
    const __m512i from2 =
        Pair == 0 ? _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 8 + 2, 8 + 5)
                  : _mm512_setr_epi64(0, 1, 2, 3, 4, 8 + Pair - 1, 8 + Pair + 2, 8 + Pair + 5);
    const __m512d t = _mm512_permutex2var_pd(_mm512_castps_pd(v0), from01, _mm512_castps_pd(v1));
    return _mm512_castpd_ps(_mm512_permutex2var_pd(t, from2, _mm512_castps_pd(v2)));
}

// The 4x4 transpose of every 128-bit lane of a, b, c, d (in-lane shuffles,
// cheaper than the permutes above).
DREL_AVX512 DREL_INLINE void transpose4(__m512 &a, __m512 &b, __m512 &c, __m512 &d) noexcept {
    const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpacklo_ps(c, d);
    const __m512 t2 = _mm512_unpackhi_ps(a, b), t3 = _mm512_unpackhi_ps(c, d);
    a = _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm512_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm512_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

template <unsigned Channels> DREL_AVX512 DREL_INLINE __m512 sum_avx512(const float *p) noexcept {
    const __m512 zero = _mm512_setzero_ps();
    if constexpr (Channels == 1) {
        return _mm512_add_ps(zero, _mm512_loadu_ps(p));
    } else if constexpr (Channels == 2) {
        const __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
        return _mm512_add_ps(_mm512_add_ps(zero, evens(a, b)), odds(a, b));
    } else if constexpr (Channels == 4) {
        // One frame per lane; the transpose leaves channel c of frame
        // 4k + l at element k of lane l, the sum's order is put right once.
        __m512 c0 = _mm512_loadu_ps(p), c1 = _mm512_loadu_ps(p + 16), c2 = _mm512_loadu_ps(p + 32),
               c3 = _mm512_loadu_ps(p + 48);
        transpose4(c0, c1, c2, c3);
        const __m512 sum =
            _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(zero, c0), c1), c2), c3);
        const __m512i order =
            _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        return _mm512_permutexvar_ps(order, sum);
    } else if constexpr (Channels == 6) {
        const __m512 v0 = _mm512_loadu_ps(p), v1 = _mm512_loadu_ps(p + 16),
                     v2 = _mm512_loadu_ps(p + 32), v3 = _mm512_loadu_ps(p + 48),
                     v4 = _mm512_loadu_ps(p + 64), v5 = _mm512_loadu_ps(p + 80);
        const __m512 a = pairs_of6<0>(v0, v1, v2), a8 = pairs_of6<0>(v3, v4, v5); // c0 c1
        const __m512 b = pairs_of6<1>(v0, v1, v2), b8 = pairs_of6<1>(v3, v4, v5); // c2 c3
        const __m512 c = pairs_of6<2>(v0, v1, v2), c8 = pairs_of6<2>(v3, v4, v5); // c4 c5
        __m512 sum = _mm512_add_ps(zero, evens(a, a8));
        sum = _mm512_add_ps(sum, odds(a, a8));
        sum = _mm512_add_ps(sum, evens(b, b8));
        sum = _mm512_add_ps(sum, odds(b, b8));
        sum = _mm512_add_ps(sum, evens(c, c8));
        return _mm512_add_ps(sum, odds(c, c8));
    } else {
        static_assert(Channels == 8);
        // Two frames per load: lanes (frame 2k, channels 0-3), (2k, 4-7),
        // (2k + 1, 0-3), (2k + 1, 4-7). Transposing the lanes of frames 0-7
        // (t) and 8-15 (u) leaves channel c, and c + 4, of frames 0 2 4 6,
        // then 1 3 5 7, in t_c's lanes 0 and 2 (1 and 3); one shuffle of
        // lanes puts each channel of the 16 frames in one vector.
        __m512 t0 = _mm512_loadu_ps(p), t1 = _mm512_loadu_ps(p + 16), t2 = _mm512_loadu_ps(p + 32),
               t3 = _mm512_loadu_ps(p + 48);
        __m512 u0 = _mm512_loadu_ps(p + 64), u1 = _mm512_loadu_ps(p + 80),
               u2 = _mm512_loadu_ps(p + 96), u3 = _mm512_loadu_ps(p + 112);
        transpose4(t0, t1, t2, t3);
        transpose4(u0, u1, u2, u3);
        constexpr int low = _MM_SHUFFLE(2, 0, 2, 0), high = _MM_SHUFFLE(3, 1, 3, 1);
        __m512 sum = _mm512_add_ps(zero, _mm512_shuffle_f32x4(t0, u0, low));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t1, u1, low));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t2, u2, low));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t3, u3, low));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t0, u0, high));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t1, u1, high));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t2, u2, high));
        sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t3, u3, high));
        // The frames are in the order 0 2 4 6 1 3 5 7 8 10 12 14 9 11 13 15.
        const __m512i order =
            _mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
        return _mm512_permutexvar_ps(order, sum);
    }
}

// A 64-byte load that straddles two cache lines costs about twice an
// aligned one (measured on AMD Zen 5: the kernels ran at about half speed
// on 16-byte-aligned input). After one first step, the loop starts at the
// first frame whose input starts on a 64-byte boundary, where the channel
// count and the input's address allow one within a step.
template <unsigned Channels> DREL_INLINE std::size_t frames_to_alignment(const float *p) noexcept {
    // By p's distance in floats past a 64-byte boundary: the first frame
    // after frame 0 that starts on a boundary, or 0 where frame 0 does or
    // none does.
    static constexpr std::array<std::uint8_t, 16> first_aligned = [] {
        std::array<std::uint8_t, 16> frame{};
        for (unsigned a = 1; a < 16; ++a) {
            for (unsigned k = 1; k < 16 && frame[a] == 0; ++k) {
                if ((a + k * Channels) % 16 == 0) {
                    frame[a] = static_cast<std::uint8_t>(k);
                }
            }
        }
        return frame;
    }();
    return first_aligned[reinterpret_cast<std::uintptr_t>(p) / sizeof(float) % 16];
}

template <unsigned Channels>
DREL_AVX512 DREL_INLINE void interleaved_avx512_fixed(const float *in, std::size_t frames,
                                                      float gain, float *out) noexcept {
    constexpr std::size_t step = 16;
    if (frames < step) {
        return interleaved_sse<Channels>(in, frames, gain, out);
    }
    const __m512 g = _mm512_set1_ps(gain);
    // One channel stores as much as it loads, and a split store costs more:
    // it aligns its stores instead.
    std::size_t i = Channels == 1 ? frames_to_alignment<1>(out) : frames_to_alignment<Channels>(in);
    if (i != 0) {
        _mm512_storeu_ps(out, _mm512_mul_ps(sum_avx512<Channels>(in), g));
    }
    if constexpr (Channels <= 2) {
        // Two steps a turn: beside steps this light, the loop's own
        // instructions would cost a fifth of the time.
        for (; i + 2 * step <= frames; i += 2 * step) {
            const __m512 a = sum_avx512<Channels>(in + i * Channels);
            const __m512 b = sum_avx512<Channels>(in + (i + step) * Channels);
            _mm512_storeu_ps(out + i, _mm512_mul_ps(a, g));
            _mm512_storeu_ps(out + i + step, _mm512_mul_ps(b, g));
        }
    }
    for (; i + step <= frames; i += step) {
        _mm512_storeu_ps(out + i, _mm512_mul_ps(sum_avx512<Channels>(in + i * Channels), g));
    }
    if (i < frames) {
        i = frames - step;
        _mm512_storeu_ps(out + i, _mm512_mul_ps(sum_avx512<Channels>(in + i * Channels), g));
    }
}

// Planar buffers rarely share one alignment, so the loads are left as they
// come (aligning one buffer's, or the output, measured slower).
DREL_AVX512 DREL_INLINE void planar_whole_avx512(const AudioBuffer *buffers, std::size_t count,
                                                 std::size_t first, std::size_t frames, float gain,
                                                 float *out) noexcept {
    const __m512 g = _mm512_set1_ps(gain);
    const __m512 zero = _mm512_setzero_ps();
    std::size_t i = 0;
    if (count == 2) { // the common case, its two pointers kept in registers
        const float *a = samples_from(buffers[0], first), *b = samples_from(buffers[1], first);
        for (; i + 32 <= frames; i += 32) {
            const __m512 s0 =
                _mm512_add_ps(_mm512_add_ps(zero, _mm512_loadu_ps(a + i)), _mm512_loadu_ps(b + i));
            const __m512 s1 = _mm512_add_ps(_mm512_add_ps(zero, _mm512_loadu_ps(a + i + 16)),
                                            _mm512_loadu_ps(b + i + 16));
            _mm512_storeu_ps(out + i, _mm512_mul_ps(s0, g));
            _mm512_storeu_ps(out + i + 16, _mm512_mul_ps(s1, g));
        }
    }
    for (; i + 64 <= frames; i += 64) {
        __m512 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (std::size_t k = 0; k < count; ++k) {
            const float *p = samples_from(buffers[k], first + i);
            s0 = _mm512_add_ps(s0, _mm512_loadu_ps(p));
            s1 = _mm512_add_ps(s1, _mm512_loadu_ps(p + 16));
            s2 = _mm512_add_ps(s2, _mm512_loadu_ps(p + 32));
            s3 = _mm512_add_ps(s3, _mm512_loadu_ps(p + 48));
        }
        _mm512_storeu_ps(out + i, _mm512_mul_ps(s0, g));
        _mm512_storeu_ps(out + i + 16, _mm512_mul_ps(s1, g));
        _mm512_storeu_ps(out + i + 32, _mm512_mul_ps(s2, g));
        _mm512_storeu_ps(out + i + 48, _mm512_mul_ps(s3, g));
    }
    for (; i + 16 <= frames; i += 16) {
        __m512 sum = zero;
        for (std::size_t k = 0; k < count; ++k) {
            sum = _mm512_add_ps(sum, _mm512_loadu_ps(samples_from(buffers[k], first + i)));
        }
        _mm512_storeu_ps(out + i, _mm512_mul_ps(sum, g));
    }
    if (i < frames) {
        planar_whole_sse(buffers, count, first + i, frames - i, gain, out + i);
    }
}

DREL_AVX512 void interleaved_avx512(const float *in, std::size_t frames, unsigned channels,
                                    float gain, float *out) noexcept {
    switch (channels) {
    case 1: return interleaved_avx512_fixed<1>(in, frames, gain, out);
    case 2: return interleaved_avx512_fixed<2>(in, frames, gain, out);
    case 4: return interleaved_avx512_fixed<4>(in, frames, gain, out);
    case 6: return interleaved_avx512_fixed<6>(in, frames, gain, out);
    case 8: return interleaved_avx512_fixed<8>(in, frames, gain, out);
    default: return interleaved_baseline(in, frames, channels, gain, out);
    }
}

DREL_AVX512 void planar_avx512(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                               std::size_t frames, float gain, float *out) noexcept {
    if (all_whole(buffers, count, first + frames)) {
        return planar_whole_avx512(buffers, count, first, frames, gain, out);
    }
    planar_baseline(buffers, count, first, frames, gain, out);
}
#endif // DREL_X86_DISPATCH

#if DREL_X86_DISPATCH && defined(__APPLE__)
// macOS says which extensions the CPU and the system support through sysctl
// (the compiler's CPU model lives in a runtime this library does not link).
bool cpu_has(const char *name) noexcept {
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}
bool has_avx2() noexcept {
    return cpu_has("hw.optional.avx2_0");
}
bool has_avx512() noexcept {
    return cpu_has("hw.optional.avx512f") && cpu_has("hw.optional.avx512vl");
}
#elif DREL_X86_DISPATCH
bool has_avx2() noexcept {
    __builtin_cpu_init(); // needed before static constructors run
    return __builtin_cpu_supports("avx2") != 0;
}
bool has_avx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
}
#endif

std::array<MixVariant, 3> find_variants() noexcept {
#if DREL_X86_DISPATCH
    return {{{"baseline", true, interleaved_baseline, planar_baseline},
             {"avx2", has_avx2(), interleaved_avx2, planar_avx2},
             {"avx512", has_avx512(), interleaved_avx512, planar_avx512}}};
#else
    return {{{"baseline", true, interleaved_baseline, planar_baseline},
             {"baseline", false, interleaved_baseline, planar_baseline},
             {"baseline", false, interleaved_baseline, planar_baseline}}};
#endif
}

// Chosen while the library loads, so the audio thread never runs the choice.
// The widest variant the CPU supports is taken without measuring: its
// kernels do the baseline's work with no more loads and fewer other
// instructions per byte, so they are not the slower ones where the CPU runs
// its wider instructions at full width, nor where it splits them in halves
// (AMD Zen 4 for 512 bits: half as many instructions of twice the cost; on
// Zen 1, which splits 256-bit ones, AVX2 should come out about even). Other
// channel counts run the baseline's code in every variant. A timing taken
// at load time would add to every start and, on a busy or virtual machine,
// choose by noise.
const std::array<MixVariant, 3> g_variants = find_variants();
const MixVariant *const g_active = [] {
    const MixVariant *best = &g_variants[0];
    for (const auto &v : g_variants) {
        if (v.supported) {
            best = &v;
        }
    }
    return best;
}();

} // namespace

std::span<const MixVariant> mix_variants() noexcept {
    return g_variants;
}

const MixVariant &active_mix_variant() noexcept {
    return *g_active;
}

} // namespace drel
