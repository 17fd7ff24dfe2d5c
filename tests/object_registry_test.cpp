// The id table of the backends without platform ids, across fork(): a child
// forked while another thread is inside the table must still be able to use
// it (a child's calls on captures it inherited all go through it).
#include "setup/object_registry.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

namespace drel::test {
namespace {

struct Tap {
    std::string uuid;
    std::string name;
    const std::string &output_name() const { return name; }
};

struct Device {
    AudioObjectID id = 0;
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioDeviceIOProcID registration = nullptr;
};

using Registry = platform::ObjectRegistry<Tap, Device>;

// Another thread looks devices up without pause, so that nearly every fork
// catches it holding the table's lock. Before the lock was taken around
// fork(), most of these children waited for ever on their first look-up.
TEST(ObjectRegistry, AChildForkedDuringAnotherThreadsLookupCanUseTheTable) {
#if defined(_WIN32)
    GTEST_SKIP() << "no fork() on Windows";
#else
    auto &registry = Registry::get();
    const AudioObjectID id = registry.add_device(std::make_shared<Device>());
    std::atomic<bool> done{false};
    std::thread lookups([&] {
        while (!done.load(std::memory_order_relaxed)) {
            (void)registry.find_device(id);
        }
    });
    constexpr int kChildren = 100;
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool found = registry.find_device(id) != nullptr;
            registry.keep_forever(std::make_shared<int>(i));
            _exit(found ? 0 : 1);
        }
        const auto forked = std::chrono::steady_clock::now();
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - forked < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (reaped == 0) {
            ++hung;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    done.store(true);
    lookups.join();
    EXPECT_EQ(hung, 0) << "of " << kChildren << " children";
    EXPECT_EQ(failed, 0) << "children that did not find the device";
    registry.remove_device(id);
#endif
}

} // namespace
} // namespace drel::test
