#include "setup/pulse/fork_generation.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace drel::pulse {
namespace {

// Written by the at-fork handler in the child, where only the forking thread
// runs; read by any caller thread. Relaxed is enough: a thread of the child
// starts after the fork, so it sees the child's value.
std::atomic<std::uint64_t> g_generation{0};

void count_fork_in_child() {
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

std::uint64_t fork_generation() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &count_fork_in_child); });
    return g_generation.load(std::memory_order_relaxed);
}

} // namespace drel::pulse
