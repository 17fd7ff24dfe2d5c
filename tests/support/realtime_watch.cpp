// The detectors of realtime_watch.h: interposers and a seccomp child.
#include "support/realtime_watch.h"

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
#include <cerrno>
#include <cstdlib>

extern "C" {
// glibc's own allocator entry points, declared by hand. The allocator wrappers forward to them
// directly because dlsym may itself allocate, and a lookup inside malloc could then re-enter
// malloc.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Per thread, so that what other threads allocate or lock during a watch is not counted.
thread_local bool t_watching = false;
std::atomic<int> g_forbidden_calls{0};

// Runs inside malloc itself, so it must not allocate or lock. Relaxed order is enough: the thread
// that adds to the count is also the one that reads it.
void note() {
    if (t_watching) {
        g_forbidden_calls.fetch_add(1, std::memory_order_relaxed);
    }
}

// RTLD_NEXT searches past this object and so finds the library's function; a default lookup could
// return the wrapper, which would then call itself without end.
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
    // The error number is the return value, as callers of posix_memalign expect, not -1 with
    // errno.
    return *out ? 0 : ENOMEM;
}

// Each wrapper looks up its real function on its first call and keeps it. That lookup comes after
// note() and may allocate, so a first call under a watch can count more than once.
#define DREL_INTERPOSE(ret, name, params, args)                                                    \
    ret name params {                                                                              \
        note();                                                                                    \
        static auto real = next_symbol<ret(*) params>(#name);                                      \
        return real args;                                                                          \
    }
// Unlock, signal and post are watched as well as the waiting calls, since waking another thread
// can enter the kernel.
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

// Watches must not overlap or nest: each one resets the shared count, and an inner one would close
// the outer.
int count_forbidden(const std::function<void()> &work) {
    g_forbidden_calls = 0;
    t_watching = true;
    work();
    t_watching = false;
    return g_forbidden_calls.load();
}

bool survives_without_syscalls(const std::function<void()> &work) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Strict mode cannot be undone, so only the child enters it. Exit code 2 makes a refused
        // setup read as false, not as a pass.
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
            _exit(2);
        }
        // What the work changes in memory stays in the child; the caller learns only whether it
        // got through.
        work();
        syscall(SYS_exit, 0); // plain exit: exit_group is not allowed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A forbidden system call ends the child by SIGKILL, so WIFEXITED is false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace drel::test
