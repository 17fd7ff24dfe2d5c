// Proof that the real-time path never allocates, frees, locks, waits or makes
// a system call.
//
// Two independent detectors:
//  * interposers for the allocator and the pthread/semaphore/sleep calls that
//    count calls made by this thread while a watch is open;
//  * a forked child that enters seccomp strict mode (any system call other
//    than read, write and exit kills it) and then runs the same work.
// Both are armed against a deliberate offender first, so the test cannot pass
// because a detector is blind.
//
// Built only without sanitizers: their runtimes replace the same functions.
#include "samples/io_callback.h"
#include "samples/ring.h"
#include "support/handle.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

thread_local bool t_watching = false;
std::atomic<int> g_forbidden_calls{0};

void note() {
    if (t_watching) {
        g_forbidden_calls.fetch_add(1, std::memory_order_relaxed);
    }
}

template <typename Fn> Fn next_symbol(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

// --- interposers -----------------------------------------------------------

extern "C" {
void *malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void *p) {
    note();
    __libc_free(p);
}
void *aligned_alloc(size_t al, size_t n) {
    note();
    return __libc_memalign(al, n);
}
void *memalign(size_t al, size_t n) {
    note();
    return __libc_memalign(al, n);
}
int posix_memalign(void **out, size_t al, size_t n) {
    note();
    *out = __libc_memalign(al, n);
    return *out ? 0 : ENOMEM;
}

#define DREL_INTERPOSE(ret, name, params, args)                                                    \
    ret name params {                                                                              \
        note();                                                                                    \
        static auto real = next_symbol<ret(*) params>(#name);                                      \
        return real args;                                                                          \
    }
DREL_INTERPOSE(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
DREL_INTERPOSE(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
DREL_INTERPOSE(int, pthread_mutex_unlock, (pthread_mutex_t * m), (m))
DREL_INTERPOSE(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
DREL_INTERPOSE(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
DREL_INTERPOSE(int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
DREL_INTERPOSE(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t *m), (c, m))
DREL_INTERPOSE(int, pthread_cond_signal, (pthread_cond_t * c), (c))
DREL_INTERPOSE(int, pthread_cond_broadcast, (pthread_cond_t * c), (c))
DREL_INTERPOSE(int, sem_wait, (sem_t * s), (s))
DREL_INTERPOSE(int, sem_post, (sem_t * s), (s))
DREL_INTERPOSE(int, nanosleep, (const struct timespec *a, struct timespec *b), (a, b))
DREL_INTERPOSE(int, usleep, (useconds_t us), (us))
DREL_INTERPOSE(int, sched_yield, (void), ())
#undef DREL_INTERPOSE
}

namespace drel::test {
namespace {

// Handles and buffers are prepared before the watch opens; the work inside
// runs every real-time entry point on every layout, across the ring's wrap,
// with the ring overflowing and with the reader discarding a backlog.
struct Workload {
    Handle handle = make_handle();
    BufferList mono{1}, stereo{1}, nine{1}, planar{3}, uneven{2};
    std::vector<float> dst = std::vector<float>(4096);
    std::vector<float> raw = std::vector<float>(700, 0.25f);

    Workload() {
        mono.set(0, std::vector<float>(700, 0.5f));
        stereo.set(0, std::vector<float>(1400, 0.5f), 2);
        nine.set(0, std::vector<float>(9 * 600, 0.5f), 9);
        for (std::size_t k = 0; k < 3; ++k) {
            planar.set(k, std::vector<float>(700, 0.5f));
        }
        uneven.set(0, std::vector<float>(700, 0.5f));
        uneven.set(1, std::vector<float>(300, 0.5f));
        seek(*handle, kRingCapacity - 1000);
    }

    void run() {
        drel_context *ctx = handle.get();
        for (int round = 0; round < 200; ++round) {
            for (BufferList *l : {&mono, &stereo, &nine, &planar, &uneven}) {
                tap_io_proc(1, nullptr, l->list(), nullptr, nullptr, nullptr, ctx);
            }
            ring_push(ctx, raw.data(), raw.size());
            if (round % 3 == 0) {
                drel_read_f32(ctx, dst.data(), 480);
            }
        }
        drel_read_f32(ctx, dst.data(), 4096);
    }
};

int count_forbidden(const std::function<void()> &work) {
    g_forbidden_calls = 0;
    t_watching = true;
    work();
    t_watching = false;
    return g_forbidden_calls.load();
}

TEST(RealTime, InterposersSeeNoAllocationOrLock) {
    void *(*volatile alloc)(size_t) = std::malloc;
    ASSERT_GT(count_forbidden([&] { std::free(alloc(16)); }), 0) << "detector is blind";

    Workload w;
    EXPECT_EQ(count_forbidden([&] { w.run(); }), 0);
}

// Runs `work` in a child under seccomp strict mode; true when it got through.
bool survives_without_syscalls(const std::function<void()> &work) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
            _exit(2);
        }
        work();
        syscall(SYS_exit, 0); // plain exit: exit_group is not allowed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RealTime, NoSystemCalls) {
    ASSERT_FALSE(survives_without_syscalls([] { (void)syscall(SYS_getpid); }))
        << "detector is blind";
    Workload w;
    EXPECT_TRUE(survives_without_syscalls([&] { w.run(); }));
}

} // namespace
} // namespace drel::test
