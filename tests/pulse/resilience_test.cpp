// The capture against a server that misbehaves: killed at any moment of any
// call, frozen, restarted, its sinks removed and loaded again, its default
// sink flipping while captures are made.
#include "default_sink_flipper.h"
#include "hearing.h"
#include "placement.h"
#include "private_server.h"
#include "recorder.h"
#include "signals.h"

#include <drel.h>

#include <pulse/pulseaudio.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace drel::test {
namespace {

// One call's bound (3 s, docs/linux.md), with room for a loaded machine.
double call_bound_ms() {
    return time_limit_ms(3500.0);
}

int count_entries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

int open_fds() {
    return count_entries("/proc/self/fd");
}
int threads() {
    return count_entries("/proc/self/task");
}

class Resilience : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << "could not start the server"; }
    void TearDown() override {
        server_.thaw();
        drel_destroy(ctx_);
    }

    int32_t create_and_start() {
        int32_t rate = 0;
        EXPECT_EQ(drel_create(nullptr, &rate, nullptr, &ctx_), DREL_OK) << drel_last_error(nullptr);
        EXPECT_EQ(drel_start(ctx_), DREL_OK) << drel_last_error(ctx_);
        return rate;
    }

    // Plays a fresh signal on a sink (empty: the default one) and requires
    // the capture to hear it.
    void expect_captured(Recorder &rec, unsigned seed, const std::string &sink = {}) {
        expect_heard(server_, rec, test_signal(kRate, kRate, seed), sink);
    }

    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }

    std::string load_sink(const std::string &name, int rate = kRate) {
        return trimmed(server_.pactl_output("load-module module-null-sink sink_name=" + name +
                                            " rate=" + std::to_string(rate) +
                                            " channels=2 format=float32le norewinds=1"));
    }

    PrivateServer server_;
    drel_context *ctx_ = nullptr;
};

TEST_F(Resilience, CaptureResumesWhenTheServerComesBack) {
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(200ms);
    server_.kill_hard();
    rec.clear();
    rec.record_for(600ms); // what was buffered, then silence that keeps time
    ASSERT_FALSE(rec.samples.empty()) << "time stopped while the server was gone";
    ASSERT_TRUE(
        std::all_of(rec.samples.begin(), rec.samples.end(), [](float v) { return v == 0; }));
    // The handle says why while it lasts.
    EXPECT_EQ(std::string(drel_last_error(ctx_)).rfind("pa_context_connect failed (OSStatus=", 0),
              0u)
        << drel_last_error(ctx_);

    ASSERT_TRUE(server_.start());
    // Reads never stop now, so the capture is back once its record stream
    // is (by its name: PipeWire lists streams of its own too).
    const auto back = Clock::now();
    while (Clock::now() - back < 10s &&
           server_.pactl_output("list source-outputs").find("vessik-aec-agg") ==
               std::string::npos) {
        rec.record_for(5ms);
    }
    const double resumed_ms = ms_between(back, Clock::now());
    // A new stream's first blocks may come in a burst, which the time line
    // pays for with up to a block or two of audio: the signal plays after.
    rec.record_for(300ms);
    EXPECT_LT(resumed_ms, time_limit_ms(2000.0)) << "no record stream after the server came back";
    std::printf("recording again %.0f ms after the server came back\n", resumed_ms);
    RecordProperty("resumed_ms", std::to_string(resumed_ms));
    expect_captured(rec, 11);
}

TEST_F(Resilience, AStoppedCaptureStartsAsSoonAsTheServerIsBack) {
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx_), DREL_OK);
    server_.kill_hard();
    std::this_thread::sleep_for(300ms); // the capture's reconnect back-off grows meanwhile
    ASSERT_TRUE(server_.start());
    int32_t rc = DREL_ERR_FAILED;
    const double start_ms = timed_ms([&] { rc = drel_start(ctx_); });
    ASSERT_EQ(rc, DREL_OK) << drel_last_error(ctx_);
    EXPECT_LT(start_ms, call_bound_ms());
    Recorder rec(ctx_);
    expect_captured(rec, 13);
}

class SinkReload : public Resilience, public ::testing::WithParamInterface<bool> {};

TEST_P(SinkReload, ASinkLoadedAgainUnderItsNameIsRecordedAgain) {
    const bool pipelined = GetParam();
    const std::string args =
        "sink_name=drel_second rate=48000 channels=2 format=float32le norewinds=1";
    const std::string module = load_sink("drel_second");
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(server_.pactl("set-default-sink drel_second"), 0);
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(200ms);

    if (pipelined) {
        // The server may refuse a step that races the one before (PipeWire
        // may not load a sink whose name is still going): what matters is
        // what the capture does with whatever the server ends up with.
        server_.reload_pipelined(static_cast<std::uint32_t>(std::stoul(module)), args,
                                 "drel_second");
    } else {
        ASSERT_EQ(server_.pactl("unload-module " + module), 0);
        ASSERT_EQ(server_.pactl("load-module module-null-sink " + args), 0);
        ASSERT_EQ(server_.pactl("set-default-sink drel_second"), 0);
    }
    rec.record_for(500ms);
    // PulseAudio finishes unloading a module after it has answered, so a
    // pipelined load may find the name still taken (and add a suffix), and
    // the pipelined default may name the sink on its way out. Play on the new
    // sink, made the default if the server left another one.
    std::string sink = trimmed(server_.pactl_output("get-default-sink"));
    if (sink.rfind("drel_second", 0) != 0) {
        std::string sinks = server_.pactl_output("list short sinks");
        if (sinks.find("drel_second") == std::string::npos) {
            ASSERT_EQ(server_.pactl("load-module module-null-sink " + args), 0);
            sinks = server_.pactl_output("list short sinks");
        }
        const auto at = sinks.find("drel_second");
        ASSERT_NE(at, std::string::npos) << sinks;
        sink = sinks.substr(at, sinks.find_first_of(" \t\n", at) - at);
        ASSERT_EQ(server_.pactl("set-default-sink " + sink), 0);
        rec.record_for(500ms);
    }
    expect_captured(rec, 12, sink);
}

INSTANTIATE_TEST_SUITE_P(PlainAndPipelined, SinkReload, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Pipelined" : "Plain"; });

TEST_F(Resilience, TheReportedRateIsTheDeliveredRate) {
    ASSERT_FALSE(load_sink("drel_44k", 44100).empty());
    const int batches = 3, per_batch = 8;
    std::map<int32_t, int> reported;
    for (int b = 0; b < batches; ++b) {
        std::vector<std::pair<drel_context *, int32_t>> captures;
        {
            // A flip every 2 ms: PipeWire hands each one to its session
            // manager, which a tighter loop swamps for seconds (a create
            // then meets its bound).
            DefaultSinkFlipper flipper("drel_sink", "drel_44k", 2000us);
            while (flipper.flips() < 10) {
                std::this_thread::sleep_for(1ms);
            }
            for (int i = 0; i < per_batch; ++i) {
                drel_context *c = nullptr;
                int32_t rate = 0;
                ASSERT_EQ(drel_create(nullptr, &rate, nullptr, &c), DREL_OK)
                    << drel_last_error(nullptr);
                captures.emplace_back(c, rate);
                ++reported[rate];
            }
        }
        // The default sink holds still now: count what each capture delivers.
        std::vector<float> buf(32768);
        for (auto &[c, rate] : captures) {
            ASSERT_EQ(drel_start(c), DREL_OK) << drel_last_error(c);
        }
        std::this_thread::sleep_for(1s); // every stream running steadily
        std::vector<std::int64_t> counts(captures.size(), 0);
        for (auto &[c, rate] : captures) {
            drel_read_f32(c, buf.data(), 32768);
        }
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < 2s) {
            std::this_thread::sleep_for(20ms);
            for (std::size_t k = 0; k < captures.size(); ++k) {
                counts[k] += drel_read_f32(captures[k].first, buf.data(), 32768);
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // A stall of the server's graph (a loaded machine) costs every
        // capture the same share of the window: each capture is held to
        // the others as well as to its reported rate, which a capture
        // reporting the other sink's rate misses by 8.8 %.
        std::vector<double> ratios;
        for (std::size_t k = 0; k < captures.size(); ++k) {
            ratios.push_back(static_cast<double>(counts[k]) / seconds / captures[k].second);
        }
        auto sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        EXPECT_NEAR(median, 1.0, 0.05) << "the server delivered slowly to every capture";
        for (std::size_t k = 0; k < captures.size(); ++k) {
            EXPECT_NEAR(ratios[k], median, 0.015)
                << "reported " << captures[k].second << " Hz, delivered "
                << ratios[k] * captures[k].second << " Hz";
            drel_destroy(captures[k].first);
        }
    }
    for (const auto &[rate, n] : reported) {
        std::printf("%d creates reported %d Hz\n", n, rate);
    }
}

// Starts, stops, reads and destroys on several captures from several
// threads while the default sink flips: every call back within its bound,
// and the last capture still records what plays.
TEST_F(Resilience, StartStopStormWhileTheDefaultSinkFlips) {
    ASSERT_FALSE(load_sink("drel_other").empty());
    std::atomic<double> worst_ms{0};
    std::mutex creating; // creates are serialised, as the interface asks
    {
        DefaultSinkFlipper flipper("drel_sink", "drel_other", 2000us);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(t);
                std::vector<float> buf(4800);
                for (int round = 0; round < 8; ++round) {
                    drel_context *c = nullptr;
                    std::unique_lock lock(creating);
                    if (drel_create(nullptr, nullptr, nullptr, &c) != DREL_OK) {
                        ADD_FAILURE() << drel_last_error(nullptr);
                        return;
                    }
                    lock.unlock();
                    for (int k = 0; k < 6; ++k) {
                        const double ms = timed_ms([&] {
                            drel_start(c);
                            drel_read_f32(c, buf.data(), 4800);
                        });
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                        const double stop_ms = timed_ms([&] { drel_stop(c); });
                        double seen = worst_ms.load();
                        while (std::max(ms, stop_ms) > seen &&
                               !worst_ms.compare_exchange_weak(seen, std::max(ms, stop_ms))) {
                        }
                    }
                    if (round % 2 == 0) {
                        drel_start(c); // destroyed while started
                    }
                    drel_destroy(c);
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
    }
    EXPECT_LT(worst_ms.load(), call_bound_ms());
    std::printf("storm: worst start or stop %.0f ms\n", worst_ms.load());
    ASSERT_EQ(server_.pactl("set-default-sink drel_sink"), 0);
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(300ms);
    expect_captured(rec, 14);
}

// Captures, each stopped and started again and again by a thread of its own:
// 20 while the server is steady; 4 while the default sink flips every 20 ms,
// and while it is unplugged and plugged in again every 20 ms. Every start
// succeeds. A passing error on one record stream (PipeWire answers some of a
// burst of new streams with an I/O error; a sink removed between asking for
// its monitor and recording it names no entity) is not the caller's failure
// while the start still has time to make the stream again. Only 4 under
// changes: each change re-makes every capture's stream, and pipewire-pulse
// makes one in about 33 ms, so 20 captures keep it busier than its changes
// are apart, and starts then time out on the server's account.
enum class StartScene { Steady, Flipping, Replugging };

class ConcurrentStarts : public Resilience, public ::testing::WithParamInterface<StartScene> {};

TEST_P(ConcurrentStarts, AllSucceed) {
    const std::string args = "sink_name=drel_other rate=48000 channels=2 format=float32le "
                             "norewinds=1";
    std::string module = load_sink("drel_other");
    ASSERT_FALSE(module.empty());
    const int kThreads = GetParam() == StartScene::Steady ? 20 : 4;
    const int kRounds = GetParam() == StartScene::Steady ? 10 : 20;
    std::vector<drel_context *> captures(static_cast<std::size_t>(kThreads), nullptr);
    for (auto &c : captures) {
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &c), DREL_OK) << drel_last_error(nullptr);
    }
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::mutex first_failure_mutex;
    std::string first_failure;
    std::optional<DefaultSinkFlipper> flipper;
    std::thread replugger;
    if (GetParam() == StartScene::Flipping) {
        flipper.emplace("drel_sink", "drel_other", 20ms);
    } else if (GetParam() == StartScene::Replugging) {
        replugger = std::thread([&] {
            while (!done.load()) {
                server_.pactl("unload-module " + module);
                module = trimmed(server_.pactl_output("load-module module-null-sink " + args));
                server_.pactl("set-default-sink drel_other");
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, c = captures[static_cast<std::size_t>(t)]] {
            for (int round = 0; round < kRounds; ++round) {
                drel_stop(c);
                if (drel_start(c) != DREL_OK) {
                    failed.fetch_add(1);
                    std::lock_guard lock(first_failure_mutex);
                    if (first_failure.empty()) {
                        first_failure = drel_last_error(c);
                    }
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    done.store(true);
    flipper.reset();
    if (replugger.joinable()) {
        replugger.join();
    }
    EXPECT_EQ(failed.load(), 0) << "of " << kThreads * kRounds
                                << " starts; the first: " << first_failure;
    // Every capture ended started: one record stream each, on the default
    // sink's monitor, and none once they stop (no retry leaves one behind).
    EXPECT_TRUE(expect_streams(server_, static_cast<std::size_t>(kThreads), "all started"));
    for (auto *c : captures) {
        drel_stop(c);
    }
    EXPECT_TRUE(expect_streams(server_, 0, "all stopped"));
    for (auto *c : captures) {
        drel_destroy(c);
    }
}

INSTANTIATE_TEST_SUITE_P(ServerScenes, ConcurrentStarts,
                         ::testing::Values(StartScene::Steady, StartScene::Flipping,
                                           StartScene::Replugging),
                         [](const auto &info) {
                             switch (info.param) {
                             case StartScene::Steady: return "Steady";
                             case StartScene::Flipping: return "Flipping";
                             case StartScene::Replugging: return "Replugging";
                             }
                             return "";
                         });

// The whole process stopped for 2 s (SIGSTOP, as a debugger or a swapping
// laptop does) while another process plays a ramp whose every sample says
// where it was in the ramp: once the process runs again, the reader's newest
// samples are the audio of the moment, not the server's backlog from before
// the stop, and a read with room for the whole ring returns a whole ring, so
// the reader can tell that samples were lost. Before, the newest samples
// after the stop were 1.3 s old.
TEST_F(Resilience, AfterTheProcessWasStoppedTheNewestSamplesAreTheMoments) {
    constexpr double kScale = 1 << 20; // sample n of the ramp is n / 2^20, exact in a float
    const std::string ramp = server_.dir() + "/ramp.f32";
    {
        std::vector<float> frames(2 * 12 * kRate);
        for (std::size_t n = 0; n < frames.size() / 2; ++n) {
            frames[2 * n] = frames[2 * n + 1] = static_cast<float>(n / kScale);
        }
        FILE *f = std::fopen(ramp.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(frames.data(), sizeof(float), frames.size(), f), frames.size());
        std::fclose(f);
    }
    create_and_start();
    const pid_t player = fork();
    ASSERT_GE(player, 0);
    if (player == 0) {
        execlp("pacat", "pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
               "--channels=2", "--latency-msec=100", ramp.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::vector<float> buf(DREL_RING_SAMPLES);
    // The ramp's position of the newest sample read, and when it was read.
    auto newest = [&](int32_t n) {
        return std::llround(buf[static_cast<std::size_t>(n) - 1] * kScale);
    };
    long long before = 0;
    Clock::time_point read_before{};
    const auto begun = Clock::now();
    while (ms_between(begun, Clock::now()) < 1500.0) {
        const int32_t n = drel_read_f32(ctx_, buf.data(), DREL_RING_SAMPLES);
        if (n > 0 && buf[static_cast<std::size_t>(n) - 1] > 0.0f) {
            before = newest(n);
            read_before = Clock::now();
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(before, 0) << "the ramp was not heard";

    drel_read_f32(ctx_, buf.data(), DREL_RING_SAMPLES); // nothing unread before the stop
    Clock::time_point last = Clock::now();
    const pid_t stopper = fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
        kill(getppid(), SIGSTOP);
        usleep(2000 * 1000);
        kill(getppid(), SIGCONT);
        _exit(0);
    }
    // Stopped in here, somewhere: the clock jumps. Nothing is read meanwhile,
    // so that the first read after the stop is the one looked at.
    const auto forked = last;
    while (ms_between(last, Clock::now()) < 1000.0) {
        ASSERT_LT(ms_between(forked, Clock::now()), 10000.0) << "the process was never stopped";
        last = Clock::now();
        std::this_thread::sleep_for(10ms);
    }
    // Reading on at the same pace: the first read that finds the ring full.
    int32_t n = 0;
    const auto resumed = Clock::now();
    while ((n = drel_read_f32(ctx_, buf.data(), DREL_RING_SAMPLES)) < DREL_RING_SAMPLES &&
           ms_between(resumed, Clock::now()) < 1000.0) {
        std::this_thread::sleep_for(10ms);
    }
    const auto read_after = Clock::now();
    waitpid(stopper, nullptr, 0);
    kill(player, SIGTERM);
    waitpid(player, nullptr, 0);

    ASSERT_GT(n, 0);
    EXPECT_EQ(n, DREL_RING_SAMPLES) << "a stop longer than the ring shows as a whole ring";
    const double expected =
        static_cast<double>(before) + ms_between(read_before, read_after) * kRate / 1000.0;
    const double late_ms = (expected - static_cast<double>(newest(n))) * 1000.0 / kRate;
    std::printf("after a 2 s stop: newest sample %.0f ms older than the moment's\n", late_ms);
    EXPECT_LT(std::abs(late_ms), 150.0);
}

// A sink suspended while the capture records (the user's session switched,
// a JACK server took the card, pactl suspend-sink): its monitor sends
// nothing, which is no fault of the record stream. The capture keeps its one
// stream rather than make a new one every second, and hears the sink again
// once it resumes.
TEST_F(Resilience, ASuspendedSinkKeepsItsRecordStream) {
    create_and_start();
    Recorder rec(ctx_);
    rec.record_for(300ms);
    ASSERT_EQ(server_.pactl("suspend-sink drel_sink 1"), 0);
    std::set<std::string> streams; // the record streams seen, by the server's index
    const auto begun = Clock::now();
    while (ms_between(begun, Clock::now()) < 3500.0) {
        const std::string list = server_.pactl_output("list short source-outputs");
        for (std::size_t at = 0, end = 0; at < list.size(); at = end + 1) {
            end = list.find('\n', at);
            end = end == std::string::npos ? list.size() : end;
            const std::string line = list.substr(at, end - at);
            if (!line.empty()) {
                streams.insert(line.substr(0, line.find_first_of(" \t")));
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(server_.pactl("suspend-sink drel_sink 0"), 0);
    EXPECT_EQ(streams.size(), 1u) << "record streams made while the sink was suspended";
    rec.record_for(300ms);
    expect_captured(rec, 15);
}

// SIGKILL at a random moment of one call, with a restart after: every call
// comes back within its bound, and nothing piles up.
TEST_F(Resilience, ServerKilledAtAnyMomentOfAnyCall) {
    const char *env = std::getenv("DREL_KILL_ITERATIONS");
    const int iterations = env != nullptr ? std::atoi(env) : 40;
    std::mt19937 random(20261213);
    const char *names[] = {"create", "start", "read", "stop", "destroy"};
    std::map<std::string, double> worst;

    // Warm up: libpulse and the C++ runtime keep a few things for good.
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx_), DREL_OK);
    drel_destroy(ctx_);
    ctx_ = nullptr;
    const int fds_before = open_fds();
    const int threads_before = threads();

    for (int i = 0; i < iterations; ++i) {
        const int phase = i % 5;
        const auto delay = std::chrono::microseconds(random() % 3000);
        if (server_.pid() <= 0) {
            ASSERT_TRUE(server_.start());
        }
        drel_context *c = nullptr;
        std::thread killer;
        auto arm = [&] {
            killer = std::thread([&, delay] {
                std::this_thread::sleep_for(delay);
                server_.kill_hard();
            });
        };
        auto timed = [&](int which, auto f) {
            if (which == phase) {
                arm();
            }
            const double ms = timed_ms(f);
            worst[names[which]] = std::max(worst[names[which]], ms);
            EXPECT_LT(ms, call_bound_ms()) << names[which] << " in iteration " << i;
        };
        int32_t rc = DREL_ERR_FAILED;
        timed(0, [&] { rc = drel_create(nullptr, nullptr, nullptr, &c); });
        if (rc == DREL_OK) {
            timed(1, [&] { drel_start(c); });
            std::vector<float> buf(4800);
            timed(2, [&] {
                for (int k = 0; k < 5; ++k) {
                    drel_read_f32(c, buf.data(), 4800);
                    std::this_thread::sleep_for(2ms);
                }
            });
            timed(3, [&] { drel_stop(c); });
            timed(4, [&] { drel_destroy(c); });
        } else {
            EXPECT_EQ(c, nullptr);
        }
        if (killer.joinable()) {
            killer.join();
        }
    }
    if (server_.pid() <= 0) {
        ASSERT_TRUE(server_.start());
    }
    std::this_thread::sleep_for(200ms); // threads that were told to end, ending
    EXPECT_EQ(open_fds(), fds_before) << "descriptors left behind";
    EXPECT_EQ(threads(), threads_before) << "threads left behind";
    std::printf("%d iterations; worst call times (ms):", iterations);
    for (const auto &[name, ms] : worst) {
        std::printf(" %s %.0f", name.c_str(), ms);
    }
    std::printf("\n");
}

// A frozen server: each call waits once, for its bound, and a capture's
// calls never wait behind another capture's.
TEST_F(Resilience, AFrozenServerHoldsEachCallOnceAndNoOtherCapture) {
    drel_context *other = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &other), DREL_OK);
    ASSERT_EQ(drel_start(other), DREL_OK);
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx_), DREL_OK);
    server_.freeze();

    double start_ms = 0, create_ms = 0;
    int32_t start_rc = 0, create_rc = 0;
    drel_context *frozen = nullptr;
    std::thread waiting([&] {
        start_ms = timed_ms([&] { start_rc = drel_start(ctx_); });
        create_ms = timed_ms([&] { create_rc = drel_create(nullptr, nullptr, nullptr, &frozen); });
    });
    std::this_thread::sleep_for(500ms); // the start is waiting on the server now
    EXPECT_LT(timed_ms([&] { drel_stop(other); }), time_limit_ms(500.0));
    EXPECT_LT(timed_ms([&] { drel_destroy(other); }), time_limit_ms(500.0));
    waiting.join();
    EXPECT_NE(start_rc, DREL_OK);
    EXPECT_NE(create_rc, DREL_OK);
    EXPECT_EQ(frozen, nullptr);
    EXPECT_LT(start_ms, call_bound_ms());
    EXPECT_LT(create_ms, call_bound_ms());
    std::printf("frozen server: start failed after %.0f ms, create after %.0f ms\n", start_ms,
                create_ms);
    EXPECT_LT(timed_ms([&] { drel_destroy(ctx_); }), time_limit_ms(500.0));
    ctx_ = nullptr;
    server_.thaw();
}

// A host that exits with captures running, or destroys them while the
// process exits, in every order.
class ExitWithCaptures : public Resilience, public ::testing::WithParamInterface<const char *> {};

TEST_P(ExitWithCaptures, IsHarmless) {
    const std::string cmd = std::string(DREL_EXIT_HELPER) + " " + GetParam() + " 2>&1";
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        text += line;
    }
    const int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ExitWithCaptures,
                         ::testing::Values("return-started", "return-stopped", "global-started",
                                           "global-stopped", "atexit-started", "atexit-stopped"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
} // namespace drel::test
