// Soak: capture from the audio server for a long time while a counting
// signal plays, reading every 10 ms with room for everything, and count
// samples lost or repeated, with CPU and resident memory over time.
//
//   drel_soak SECONDS        (PULSE_SERVER should name a private server)
//
// The player is a child process, so the CPU figure is the capture's alone.
// Each sample carries a 23-bit counter k as k / 2^23 on both channels, which
// the float sink and the library's averaging carry exactly. Silence (the
// player underrunning) reads as zeros and does not break the count. Zeros
// that stand exactly in place of the samples they replace (a quantum the
// server zeroed, or a hole the library filled) keep the time base: they are
// counted as `zeroed`, apart from samples lost.
#include <drel.h>

#include <pulse/simple.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kPeriod = 1u << 23;
constexpr int kRate = 48000;

[[noreturn]] void play_counting() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
    int error = 0;
    pa_simple *s = pa_simple_new(nullptr, "drel soak player", PA_STREAM_PLAYBACK, nullptr,
                                 "counting signal", &format, nullptr, nullptr, &error);
    if (s == nullptr) {
        _exit(3);
    }
    std::vector<float> chunk(2 * 480);
    for (std::uint32_t k = 1;;) {
        for (std::size_t i = 0; i < 480; ++i, k = (k + 1) % kPeriod) {
            chunk[2 * i] = chunk[2 * i + 1] = static_cast<float>(k) / static_cast<float>(kPeriod);
        }
        if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            _exit(4);
        }
    }
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kb = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> kb;
            break;
        }
        status.ignore(1 << 12, '\n');
    }
    return kb / 1024.0;
}

struct Count {
    std::uint64_t samples = 0, silent = 0, lost = 0, repeated = 0, corrupt = 0, zeroed = 0;
    bool started = false;
    std::uint32_t prev = 0;
    std::uint64_t zero_run = 0; // zeros since the last counter value

    void add(float v) {
        ++samples;
        const double scaled = static_cast<double>(v) * kPeriod;
        const auto k = static_cast<std::uint32_t>(scaled);
        if (scaled != static_cast<double>(k) || scaled >= kPeriod) {
            ++corrupt;
            return;
        }
        if (k == 0 && !(started && prev == kPeriod - 1)) {
            ++silent; // no stream playing
            ++zero_run;
            return;
        }
        if (started) {
            const std::uint32_t expected = (prev + 1) % kPeriod;
            const std::uint32_t ahead = (k - expected + kPeriod) % kPeriod;
            if (ahead >= kPeriod / 2) {
                ++repeated; // at or behind what came before
                zero_run = 0;
                return;
            }
            if (ahead != 0 && ahead == zero_run) {
                zeroed += ahead; // replaced by as many zeros: the time base held
            } else {
                lost += ahead;
            }
        }
        zero_run = 0;
        started = true;
        prev = k;
    }
};

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const pid_t player = fork();
    if (player == 0) {
        play_counting();
    }

    drel_context *ctx = nullptr;
    int32_t rate = 0;
    if (drel_create(nullptr, &rate, nullptr, &ctx) != DREL_OK || drel_start(ctx) != DREL_OK) {
        std::fprintf(stderr, "soak: %s\n", ctx ? drel_last_error(ctx) : drel_last_error(nullptr));
        kill(player, SIGKILL);
        return 2;
    }
    Count count;
    std::vector<float> buf(32768);
    const auto begin = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds(), rss0 = rss_mb();
    auto next_report = begin + std::chrono::seconds(10);
    auto next_read = begin;
    std::printf("soak: %.0f s at %d Hz, reading every 10 ms\n", seconds, rate);
    std::printf("%8s %12s %8s %8s %8s %7s %8s\n", "time s", "samples", "lost", "repeated", "silent",
                "CPU %", "RSS MB");
    for (;;) {
        next_read += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next_read);
        const int32_t n = drel_read_f32(ctx, buf.data(), static_cast<int32_t>(buf.size()));
        for (int32_t i = 0; i < n; ++i) {
            count.add(buf[static_cast<std::size_t>(i)]);
        }
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - begin).count();
        if (now >= next_report || elapsed >= seconds) {
            std::printf("%8.0f %12llu %8llu %8llu %8llu %7.2f %8.1f\n", elapsed,
                        static_cast<unsigned long long>(count.samples),
                        static_cast<unsigned long long>(count.lost),
                        static_cast<unsigned long long>(count.repeated),
                        static_cast<unsigned long long>(count.silent),
                        100.0 * (cpu_seconds() - cpu0) / elapsed, rss_mb());
            std::fflush(stdout);
            next_report += std::chrono::seconds(10);
        }
        if (elapsed >= seconds) {
            break;
        }
    }
    drel_stop(ctx);
    drel_destroy(ctx);
    kill(player, SIGKILL);
    waitpid(player, nullptr, 0);

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("soak: %.0f s, %llu samples, lost %llu, repeated %llu, corrupt %llu, silent %llu, "
                "zeroed in place %llu, CPU %.2f %% of a core, RSS %.1f -> %.1f MB\n",
                elapsed, static_cast<unsigned long long>(count.samples),
                static_cast<unsigned long long>(count.lost),
                static_cast<unsigned long long>(count.repeated),
                static_cast<unsigned long long>(count.corrupt),
                static_cast<unsigned long long>(count.silent),
                static_cast<unsigned long long>(count.zeroed),
                100.0 * (cpu_seconds() - cpu0) / elapsed, rss0, rss_mb());
    const bool clean = count.lost == 0 && count.repeated == 0 && count.corrupt == 0 &&
                       count.samples > static_cast<std::uint64_t>(0.9 * seconds * rate);
    return clean ? 0 : 1;
}
