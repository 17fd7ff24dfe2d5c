// The whole public path on Windows, run under Wine against a private
// PulseAudio server: a known signal played into the server from outside
// (scripts/check-windows runs the player), captured through drel.dll.
//
// The player: this program writes the signal as raw stereo float32 to
// $DREL_TEST_DIR/play.raw; the runner plays it into the default sink and
// removes the file once done.
#include "signal_match.h"
#include "support/test_signal.h"

#include <drel.h>

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::filesystem::path play_request() {
    const char *dir = std::getenv("DREL_TEST_DIR");
    return std::filesystem::path(dir != nullptr ? dir : ".") / "play.raw";
}

// Hands the signal to the runner's player as identical stereo channels.
void request_play(const std::vector<float> &signal) {
    std::vector<float> stereo(signal.size() * 2);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        stereo[2 * i] = stereo[2 * i + 1] = signal[i];
    }
    const auto tmp = play_request().string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out.write(reinterpret_cast<const char *>(stereo.data()),
                  static_cast<std::streamsize>(stereo.size() * sizeof(float)));
    }
    std::filesystem::rename(tmp, play_request());
}

int thread_count() {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snap);
    return n;
}

// The value a new handle gets: the handle table hands out the lowest free
// slot, so any handle left open moves it (Wine answers GetProcessHandleCount
// with 0, so the count alone proves nothing there).
std::uintptr_t next_handle() {
    const HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(h);
    return reinterpret_cast<std::uintptr_t>(h);
}

DWORD handle_count() {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

std::vector<float> read_for(drel_context *ctx, std::chrono::milliseconds how_long) {
    std::vector<float> all, frame(4800);
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
        const int32_t n = drel_read_f32(ctx, frame.data(), static_cast<int32_t>(frame.size()));
        all.insert(all.end(), frame.begin(), frame.begin() + std::max(n, 0));
        std::this_thread::sleep_for(5ms);
    }
    return all;
}

TEST(Windows, CapturesWhatIsPlayedBitExactAndPromptly) {
    drel_context *ctx = nullptr;
    int32_t rate = 0, channels = 0;
    ASSERT_EQ(drel_create(nullptr, &rate, &channels, &ctx), DREL_OK) << drel_last_error(nullptr);
    EXPECT_EQ(rate, kRate);
    EXPECT_EQ(channels, 1);
    const auto started = Clock::now();
    ASSERT_EQ(drel_start(ctx), DREL_OK) << drel_last_error(ctx);
    const double start_ms = ms_since(started);

    std::vector<float> captured, frame(4800);
    while (captured.empty() && Clock::now() - started < 3s) {
        const int32_t n = drel_read_f32(ctx, frame.data(), 4800);
        captured.insert(captured.end(), frame.begin(), frame.begin() + std::max(n, 0));
        std::this_thread::sleep_for(1ms);
    }
    const double first_data_ms = ms_since(started);
    ASSERT_FALSE(captured.empty()) << "no data within 3 s of start";

    const auto signal = test_signal(kRate * 3 / 2, kRate, 1);
    request_play(signal);
    // The rate is counted from half a second on: until the first packet the
    // capture owes the silence since its start, delivered when it comes.
    const auto settle = read_for(ctx, 500ms);
    captured.insert(captured.end(), settle.begin(), settle.end());
    const auto rate_from = Clock::now();
    const std::size_t rate_base = captured.size();
    const auto rest = read_for(ctx, 3500ms);
    const double seconds = ms_since(rate_from) / 1000.0;
    captured.insert(captured.end(), rest.begin(), rest.end());
    drel_stop(ctx);
    drel_destroy(ctx);
    EXPECT_FALSE(std::filesystem::exists(play_request())) << "the runner did not play the signal";

    const tools::Match m = tools::find_signal(captured, signal);
    ASSERT_GE(m.lag, 0) << "the signal never arrived";
    ASSERT_LE(static_cast<std::size_t>(m.lag) + signal.size(), captured.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        differing += captured[static_cast<std::size_t>(m.lag) + i] != signal[i];
    }
    EXPECT_EQ(differing, 0u) << "samples that differ from the played signal";
    const double delivered_rate = (captured.size() - rate_base) / seconds;
    EXPECT_NEAR(delivered_rate, kRate, kRate * 0.03);
    std::printf("start %.1f ms; first data %.1f ms after start; correlation %.6f; gain %.6f; "
                "%zu of %zu samples differ; delivered %.0f samples/s\n",
                start_ms, first_data_ms, m.correlation, m.gain, differing, signal.size(),
                delivered_rate);
}

// Asks the runner to SIGKILL the audio server and start it again after a second.
void request_server_restart() {
    std::ofstream(play_request().parent_path() / "restart.req").put('\n');
}

bool request_pending(const char *name) {
    return std::filesystem::exists(play_request().parent_path() / name);
}

// The server dies under a running capture: the host keeps getting samples at
// the stream rate, stop and destroy return at once, and a new capture works
// once the server is back.
TEST(Windows, TheServerKilledUnderACapture) {
    drel_context *ctx = nullptr;
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK) << drel_last_error(nullptr);
    ASSERT_EQ(drel_start(ctx), DREL_OK) << drel_last_error(ctx);
    read_for(ctx, 300ms);
    request_server_restart();
    while (request_pending("restart.req")) {
        std::this_thread::sleep_for(5ms);
    }
    const auto from = Clock::now();
    const auto during = read_for(ctx, 2500ms); // the server is back after 1 s
    const double rate = during.size() / (ms_since(from) / 1000.0);
    // Wine's stream on a dead server reports no error and stays silent, so
    // the capture cannot know to reopen: a new capture is what hears the
    // restarted server here. (Windows reports the failure; the capture loop
    // then reopens, as its tests below COM show.)
    const auto stopping = Clock::now();
    drel_stop(ctx);
    drel_destroy(ctx);
    const double stop_ms = ms_since(stopping);
    EXPECT_NEAR(rate, kRate, kRate * 0.1) << "samples per second across the outage";
    EXPECT_LT(stop_ms, 1000.0);
    // A new capture works on the restarted server.
    ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK) << drel_last_error(nullptr);
    const int32_t start = drel_start(ctx);
    const auto after = start == DREL_OK ? read_for(ctx, 500ms) : std::vector<float>{};
    drel_destroy(ctx);
    EXPECT_EQ(start, DREL_OK);
    EXPECT_GT(after.size(), 0u);
    std::printf("server killed: %.0f samples/s across the outage; stop+destroy %.1f ms; a new "
                "capture: start %d, %zu samples in 0.5 s\n",
                rate, stop_ms, static_cast<int>(start), after.size());
}

// Start, read, stop and destroy leave no thread and no handle behind.
TEST(Windows, StopAndDestroyLeaveNoThreadOrHandle) {
    auto cycle = [] {
        drel_context *ctx = nullptr;
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK);
        ASSERT_EQ(drel_start(ctx), DREL_OK) << drel_last_error(ctx);
        read_for(ctx, 30ms);
        drel_stop(ctx);
        ASSERT_EQ(drel_start(ctx), DREL_OK) << drel_last_error(ctx); // again after a stop
        drel_destroy(ctx);                                           // while started
    };
    cycle(); // the system's audio objects load once per process
    std::this_thread::sleep_for(200ms);
    const int threads = thread_count();
    const DWORD handles = handle_count();
    const std::uintptr_t slot = next_handle();
    for (int i = 0; i < 5; ++i) {
        cycle();
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(handle_count(), handles);
    EXPECT_EQ(next_handle(), slot);
    std::printf("after 5 cycles: %d threads, %lu handles, next handle %#zx (before: %d, %lu, "
                "%#zx)\n",
                thread_count(), handle_count(), static_cast<std::size_t>(next_handle()), threads,
                handles, static_cast<std::size_t>(slot));
    // The probe sees a single handle left open.
    const HANDLE leak = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(next_handle(), slot);
    CloseHandle(leak);
}

// Captures made, started, read, stopped and destroyed from three threads at
// once (creates serialised, as drel.h asks), some destroyed while started.
TEST(Windows, StartStopStormFromThreeThreads) {
    std::mutex create_lock;
    std::atomic<int> failures{0};
    const int threads = thread_count();
    const auto began = Clock::now();
    auto worker = [&](int seed) {
        for (int i = 0; i < 8; ++i) {
            drel_context *ctx = nullptr;
            {
                std::lock_guard lock(create_lock);
                if (drel_create(nullptr, nullptr, nullptr, &ctx) != DREL_OK) {
                    ++failures;
                    continue;
                }
            }
            for (int k = 0; k < 3; ++k) {
                failures += drel_start(ctx) != DREL_OK;
                read_for(ctx, std::chrono::milliseconds(2 + (seed * 7 + i * 3 + k) % 20));
                if ((i + k) % 2 == 0) {
                    drel_stop(ctx);
                }
            }
            drel_destroy(ctx);
        }
    };
    std::thread a(worker, 1), b(worker, 2), c(worker, 3);
    a.join();
    b.join();
    c.join();
    const double took_ms = ms_since(began);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(thread_count(), threads);
    std::printf("storm: 3 threads x 8 captures x 3 starts in %.0f ms; threads %d -> %d\n", took_ms,
                threads, thread_count());
}

// What a loopback stream's buffer holds, by how it is opened: a stall of
// the capture thread shorter than that loses no audio. The library polls
// with a one-second request; a shared event-driven stream must request 0
// (Microsoft's IAudioClient::Initialize) and gets what the engine chooses.
TEST(Windows, APolledLoopbackStreamHoldsTheSecondItAsksFor) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IMMDeviceEnumerator *enumerator = nullptr;
    IMMDevice *device = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                           __uuidof(IMMDeviceEnumerator),
                                           reinterpret_cast<void **>(&enumerator))));
    ASSERT_TRUE(SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)));
    const struct {
        const char *how;
        DWORD flags;
        REFERENCE_TIME asked; // 100 ns units
    } ways[] = {{"polled, 1 s asked", 0, 10000000},
                {"event-driven, 0 asked", AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0}};
    double held_ms[2] = {};
    for (int i = 0; i < 2; ++i) {
        IAudioClient *client = nullptr;
        WAVEFORMATEX *mix = nullptr;
        UINT32 frames = 0;
        ASSERT_TRUE(SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                               reinterpret_cast<void **>(&client))));
        ASSERT_TRUE(SUCCEEDED(client->GetMixFormat(&mix)));
        EXPECT_TRUE(SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                 AUDCLNT_STREAMFLAGS_LOOPBACK | ways[i].flags,
                                                 ways[i].asked, 0, mix, nullptr)));
        EXPECT_TRUE(SUCCEEDED(client->GetBufferSize(&frames)));
        held_ms[i] = 1000.0 * frames / mix->nSamplesPerSec;
        std::printf("buffer %s: %u frames, %.0f ms\n", ways[i].how, frames, held_ms[i]);
        CoTaskMemFree(mix);
        client->Release();
    }
    device->Release();
    enumerator->Release();
    CoUninitialize();
    EXPECT_GE(held_ms[0], 1000.0);
}

// The library's COM work happens on its own threads: a host's apartment
// stays what it was, and a thread without COM stays without.
TEST(Windows, TheHostsComApartmentIsLeftAlone) {
    auto use_library = [] {
        drel_context *ctx = nullptr;
        ASSERT_EQ(drel_create(nullptr, nullptr, nullptr, &ctx), DREL_OK);
        ASSERT_EQ(drel_start(ctx), DREL_OK);
        drel_stop(ctx);
        drel_destroy(ctx);
    };
    std::thread sta([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        use_library();
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
        CoUninitialize();
    });
    sta.join();
    std::thread plain([&] {
        use_library();
        // S_OK: this thread had no apartment (S_FALSE would mean the library left one).
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    });
    plain.join();
}

} // namespace
} // namespace drel::test
