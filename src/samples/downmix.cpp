#include "samples/downmix.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

// x86-64 builds by GCC and Clang (Linux, macOS, mingw-w64) carry AVX2 and
// AVX-512 copies of the kernels, chosen at load time; MSVC builds the
// baseline (SSE2) copy alone.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DREL_X86_DISPATCH 1
#else
#define DREL_X86_DISPATCH 0
#endif

namespace drel {
namespace {

// The kernels' bodies are force-inlined into one entry point per instruction
// set, so each copy is vectorised for that set.
#if defined(_MSC_VER) && !defined(__clang__)
#define DREL_INLINE __forceinline
#else
#define DREL_INLINE [[gnu::always_inline]] inline
#endif

// A fixed channel count lets the compiler unroll the channel loop and
// vectorise across frames.
template <unsigned Channels>
DREL_INLINE void interleaved_fixed(const float *in, std::size_t frames, float gain,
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

DREL_INLINE void interleaved(const float *in, std::size_t frames, unsigned channels, float gain,
                             float *out) noexcept {
    switch (channels) {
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

DREL_INLINE std::size_t samples_in(const AudioBuffer &buffer) noexcept {
    return buffer.mData == nullptr ? 0 : buffer.mDataByteSize / sizeof(float);
}

// Planar: accumulate buffer by buffer; each frame still receives its adds in
// buffer order. The common two-buffer case with both buffers whole is fused
// into one pass.
DREL_INLINE void planar(const AudioBuffer *buffers, std::size_t count, std::size_t first,
                        std::size_t frames, float gain, float *out) noexcept {
    if (count == 2 && samples_in(buffers[0]) >= first + frames &&
        samples_in(buffers[1]) >= first + frames) {
        const float *a = static_cast<const float *>(buffers[0].mData) + first;
        const float *b = static_cast<const float *>(buffers[1].mData) + first;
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
        const float *in = static_cast<const float *>(buffers[k].mData) + first;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] += in[i];
        }
    }
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] *= gain;
    }
}

#define DREL_MIX_VARIANT(name, target)                                                             \
    target void interleaved_##name(const float *in, std::size_t frames, unsigned channels,         \
                                   float gain, float *out) noexcept {                              \
        interleaved(in, frames, channels, gain, out);                                              \
    }                                                                                              \
    target void planar_##name(const AudioBuffer *buffers, std::size_t count, std::size_t first,    \
                              std::size_t frames, float gain, float *out) noexcept {               \
        planar(buffers, count, first, frames, gain, out);                                          \
    }

DREL_MIX_VARIANT(baseline, )
#if DREL_X86_DISPATCH
DREL_MIX_VARIANT(avx2, [[gnu::target("avx2")]])
DREL_MIX_VARIANT(avx512, [[gnu::target("avx512f,avx512vl")]])
#endif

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
