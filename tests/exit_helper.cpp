// Exits with captures in each way a host may: returning from main with
// captures running or stopped, or destroying them from a global object's
// destructor or from an atexit handler registered before the first library
// call. Usage: exit_helper {return|global|atexit}-{started|stopped}
#include <drel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr int kCaptures = 3;
drel_context *g_captures[kCaptures];

void destroy_all() {
    for (auto *&c : g_captures) {
        drel_destroy(c);
        c = nullptr;
    }
}

// Constructed before main, so destroyed after everything the library made
// on its first call.
struct Owner {
    bool armed = false;
    ~Owner() {
        if (armed) {
            destroy_all();
        }
    }
} g_owner;

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s {return|global|atexit}-{started|stopped}\n", argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    const bool stopped = std::strstr(mode, "-stopped") != nullptr;
    if (std::strncmp(mode, "atexit", 6) == 0) {
        std::atexit(destroy_all);
    } else if (std::strncmp(mode, "global", 6) == 0) {
        g_owner.armed = true;
    }
    for (auto *&c : g_captures) {
        if (drel_create(nullptr, nullptr, nullptr, &c) != DREL_OK || drel_start(c) != DREL_OK) {
            std::fprintf(stderr, "capture failed: %s\n", drel_last_error(nullptr));
            return 1;
        }
    }
    float buf[4800];
    for (int i = 0; i < 10; ++i) {
        for (auto *c : g_captures) {
            drel_read_f32(c, buf, 4800);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stopped) {
        for (auto *c : g_captures) {
            drel_stop(c);
        }
    }
    return 0; // captures still alive: released by the exit path, or never
}
