// Atomic loads and stores of the ring's two 64-bit indices.
//
// The indices are plain integers inside the handle, which is one zero-filled
// allocation: the handle stays an implicit-lifetime type that calloc can
// make, so they cannot be std::atomic members. std::atomic_ref would do, but
// libc++ gained it only in LLVM 19 (Xcode 16.3); the macOS 14 SDK's Xcode 15
// lacks it. GCC and clang offer the same operations as builtins; MSVC's
// standard library has had std::atomic_ref since Visual Studio 2019.
#pragma once

#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)

namespace drel::atomic_index {

static_assert(__atomic_always_lock_free(sizeof(std::uint64_t), 0),
              "the ring's indices must be lock-free on this target");

// The memory orders map one to one onto the standard's.
inline std::uint64_t load_relaxed(const std::uint64_t &i) noexcept {
    return __atomic_load_n(&i, __ATOMIC_RELAXED);
}
inline std::uint64_t load_acquire(const std::uint64_t &i) noexcept {
    return __atomic_load_n(&i, __ATOMIC_ACQUIRE);
}
inline void store_release(std::uint64_t &i, std::uint64_t v) noexcept {
    __atomic_store_n(&i, v, __ATOMIC_RELEASE);
}

} // namespace drel::atomic_index

#else

#include <atomic>

namespace drel::atomic_index {

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "the ring's indices must be lock-free on this target");

inline std::uint64_t load_relaxed(std::uint64_t &i) noexcept {
    return std::atomic_ref<std::uint64_t>(i).load(std::memory_order_relaxed);
}
inline std::uint64_t load_acquire(std::uint64_t &i) noexcept {
    return std::atomic_ref<std::uint64_t>(i).load(std::memory_order_acquire);
}
inline void store_release(std::uint64_t &i, std::uint64_t v) noexcept {
    std::atomic_ref<std::uint64_t>(i).store(v, std::memory_order_release);
}

} // namespace drel::atomic_index

#endif
