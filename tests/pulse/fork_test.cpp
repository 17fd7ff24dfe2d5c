// fork() with captures running: the child cannot use the parent's connections
// (they are the parent's sockets, and their threads did not come along) nor
// make its own (libpulse refuses a forked client). Its calls answer at once,
// its exit is clean, and the parent goes on capturing untouched.
#include "private_server.h"
#include "recorder.h"
#include "signals.h"

#include <drel.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace drel::test {
namespace {

using namespace std::chrono_literals;

constexpr char kForkedText[] =
    "AudioHardwareCreateProcessTap failed (OSStatus=1885405208): Client forked";

// The server's clients but pactl, which lists itself.
std::string clients(const PrivateServer &server) {
    std::string out;
    std::string all = server.pactl_output("list short clients");
    for (std::size_t at = 0, end = 0; at < all.size(); at = end + 1) {
        end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end;
        const std::string line = all.substr(at, end - at);
        if (line.find("pactl") == std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

// In the child: every call on what it inherited, and a create. Returns a
// bit per failed expectation, as the exit status.
int child_calls(drel_context *running, drel_context *stopped) {
    int failed = 0;
    const auto begun = Clock::now();
    float buf[4800];
    if (drel_read_f32(running, buf, 4800) < 0) {
        failed |= 1;
    }
    if (drel_start(stopped) != DREL_ERR_FAILED) {
        failed |= 2;
    }
    drel_stop(running);
    drel_context *fresh = nullptr;
    if (drel_create(nullptr, nullptr, nullptr, &fresh) != DREL_ERR_FAILED || fresh != nullptr ||
        std::strcmp(drel_last_error(nullptr), kForkedText) != 0) {
        failed |= 4;
    }
    drel_destroy(running);
    drel_destroy(stopped);
    if (ms_between(begun, Clock::now()) > time_limit_ms(200.0)) {
        failed |= 8;
    }
    return failed;
}

TEST(ForkChild, CallsOnInheritedCapturesAnswerAtOnceAndLeaveTheParentsAlone) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "could not start PulseAudio";
    drel_context *running = nullptr;
    drel_context *stopped = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &running), DREL_OK)
        << drel_last_error(nullptr);
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &stopped), DREL_OK)
        << drel_last_error(nullptr);
    ASSERT_EQ(drel_start(running), DREL_OK) << drel_last_error(running);
    Recorder rec(running);
    rec.record_for(100ms);
    const std::string before = clients(server);

    std::fflush(nullptr);
    const auto forked = Clock::now();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::exit(child_calls(running, stopped)); // exit handlers and leak checks run
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child's calls have their own bound; its exit is bounded well below
    // one call's 3 s, with room for ThreadSanitizer's 1 s sleep at exit.
    EXPECT_LT(ms_between(forked, Clock::now()), time_limit_ms(2500.0)) << "the child's exit";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read, 2: start, 4: create, 8: time";

    // The parent's connections are as they were, and its capture still hears.
    EXPECT_EQ(clients(server), before);
    rec.samples.clear();
    const auto signal = test_signal(kRate / 2, kRate, 5);
    Player player(signal, kRate);
    rec.record_while(player);
    player.join();
    ASSERT_TRUE(player.ok());
    const Match m = find_signal(rec.samples, settled(signal));
    EXPECT_GE(m.lag, 0) << "the parent's capture no longer hears the server";
    EXPECT_EQ(drel_start(stopped), DREL_OK) << drel_last_error(stopped);
    drel_destroy(running);
    drel_destroy(stopped);
}

// Forks while another thread creates, starts and destroys captures of its
// own and stops and starts a shared one, so that the fork catches that thread
// inside the library's process-wide tables, or inside a call on the shared
// capture, now and then. Each child makes a capture (refused at once), stops,
// starts and destroys the shared one, destroys the other one it inherited,
// then ends; none may hang. Before the tables' lock was taken around fork(),
// about 1 child in 1000 waited on it for ever; before a child left alone the
// lock of a handle's calls, most children forked during a start did.
TEST(ForkChild, ForksDuringAnotherThreadsCallsNeverHangTheChild) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "could not start PulseAudio";
    drel_context *running = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &running), DREL_OK)
        << drel_last_error(nullptr);
    ASSERT_EQ(drel_start(running), DREL_OK) << drel_last_error(running);
    drel_context *shared = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &shared), DREL_OK) << drel_last_error(nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
        while (!done.load()) {
            drel_context *ctx = nullptr;
            if (drel_create(nullptr, nullptr, nullptr, &ctx) == DREL_OK) {
                drel_start(ctx);
                drel_destroy(ctx);
            }
            drel_start(shared);
            drel_stop(shared);
            cycles.fetch_add(1);
        }
    });

    const char *asked = std::getenv("DREL_FORK_STORM_CHILDREN");
    const int children = asked != nullptr ? std::atoi(asked) : 400;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    int hung = 0;
    int failed = 0;
    int failures = 0; // the bits of every failed child
    for (int i = 0; i < children; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            drel_context *fresh = nullptr;
            int status = drel_create(nullptr, nullptr, nullptr, &fresh) == DREL_ERR_FAILED ? 0 : 1;
            if (std::strcmp(drel_last_error(nullptr), kForkedText) != 0) {
                status |= 2;
            }
            drel_stop(shared);
            if (drel_start(shared) != DREL_ERR_FAILED) {
                status |= 4;
            }
            drel_destroy(shared);
            drel_destroy(running);
            _exit(status);
        }
        // A child that has not ended within the bound of several calls hangs.
        const auto forked = Clock::now();
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
               ms_between(forked, Clock::now()) < time_limit_ms(5000.0)) {
            std::this_thread::sleep_for(1ms);
        }
        if (reaped == 0) {
            ++hung;
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            failures |= WIFEXITED(status) ? WEXITSTATUS(status) : 0x80;
        }
    }
    done.store(true);
    churn.join();
    EXPECT_EQ(hung, 0) << "of " << children << " children (" << cycles.load()
                       << " create-start-destroy cycles beside them)";
    EXPECT_EQ(failed, 0) << "children whose calls failed; 1: create not refused, 2: its text, "
                            "4: start not refused, 128: killed by a signal; seen: "
                         << failures;
    drel_destroy(shared);
    drel_destroy(running);
}

} // namespace
} // namespace drel::test
