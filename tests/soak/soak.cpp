// Soak: capture from the audio server for a long time while a counting
// signal plays, reading every 10 ms with room for everything, and count
// samples lost, repeated or corrupt, with CPU and resident memory over time.
//
//   drel_soak SECONDS [--pipewire-profile DIR]
//       PULSE_SERVER should name a private server; with --pipewire-profile,
//       PIPEWIRE_RUNTIME_DIR must name the same server, and pw-profiler's log
//       is kept in DIR.
//
// The player is a child process, so the CPU figure is the capture's alone.
// Damage the server itself did is told apart from the library's in two ways:
// - a plain libpulse recorder, another child asking for the library's
//   fragment, counts the same signal from the same monitor; samples both
//   lost at about the same moment were never delivered;
// - on PipeWire, pw-profiler logs every graph cycle, and damage next to
//   cycles the server glitched on is the server's, up to a few quanta per
//   cycle. Each record stream meets such a cycle in its own way (one has
//   lost two quanta, repeated one and mixed the channels of two in one,
//   while the recorder beside it came through whole), so the recorder alone
//   cannot stand for the server.
// Only damage neither explains fails.
// Each sample carries a 23-bit counter k as k / 2^23 on both channels, which
// the float sink and the library's averaging carry exactly. Silence (the
// player underrunning) reads as zeros and does not break the count. Zeros
// that stand exactly in place of the samples they replace (a quantum the
// server zeroed, or a hole the library filled) keep the time base: they are
// counted as `zeroed`, apart from samples lost.
#include <drel.h>

#include "support/graph_profile.h"

#include <fcntl.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kPeriod = 1u << 23;
constexpr int kRate = 48000;
constexpr std::size_t kMaxGaps = 64;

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

// Samples [first, first + n) of the played signal that never arrived (or,
// for damage other than loss, where the damage lay), counted from the
// player's first sample (the counter unwrapped).
struct Gap {
    std::uint64_t first = 0, n = 0;
};

struct Count {
    std::uint64_t samples = 0, silent = 0, lost = 0, repeated = 0, corrupt = 0, zeroed = 0;
    std::vector<Gap> gaps;  // the first few, for comparing with the control
    std::vector<Gap> other; // the first few samples repeated or corrupt
    bool started = false;
    std::uint32_t prev = 0;
    std::uint64_t index = 0;    // prev, unwrapped: the player's sample number
    std::uint64_t zero_run = 0; // zeros since the last counter value

    void add(float v) {
        ++samples;
        const double scaled = static_cast<double>(v) * kPeriod;
        const auto k = static_cast<std::uint32_t>(scaled);
        if (scaled != static_cast<double>(k) || scaled >= kPeriod) {
            ++corrupt;
            note_other();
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
                note_other();
                zero_run = 0;
                return;
            }
            if (ahead != 0 && ahead == zero_run) {
                zeroed += ahead; // replaced by as many zeros: the time base held
            } else {
                lost += ahead;
                if (ahead != 0 && gaps.size() < kMaxGaps) {
                    gaps.push_back({index + 1, ahead});
                }
            }
            index += ahead + 1;
        } else {
            index = k; // both counts start within the counter's first lap
        }
        zero_run = 0;
        started = true;
        prev = k;
    }

    // A sample repeated or corrupt. Neither moves the count on, so a run of
    // them has one place: one entry.
    void note_other() {
        if (!other.empty() && other.back().first == index + 1) {
            ++other.back().n;
        } else if (other.size() < kMaxGaps) {
            other.push_back({index + 1, 1});
        }
    }
};

// The control: records the default sink's monitor with libpulse's simple
// API for `seconds`, counts, and writes its count's gaps to `fd`.
[[noreturn]] void record_control(double seconds, int fd) {
    // A server that stops answering ends the control (the capture then
    // answers for every sample it lost) rather than the soak.
    alarm(static_cast<unsigned>(seconds) + 30);
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2}; // as played: no remixing
    // The library's fragment (20 ms, the server adjusting its latency to it),
    // so that both meet the server alike.
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &format));
    int error = 0;
    pa_simple *s =
        pa_simple_new(nullptr, "drel soak control", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                      "control recording", &format, nullptr, &attr, &error);
    if (s == nullptr) {
        _exit(3);
    }
    Count count;
    std::vector<float> chunk(2 * 480);
    const auto frames = static_cast<std::uint64_t>(seconds * kRate);
    while (count.samples < frames) {
        if (pa_simple_read(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            _exit(4);
        }
        for (std::size_t i = 0; i < chunk.size(); i += 2) {
            count.add(chunk[i]);
        }
    }
    const std::uint64_t header[2] = {count.lost, count.gaps.size()};
    bool ok = write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
    ok = ok && write(fd, count.gaps.data(), count.gaps.size() * sizeof(Gap)) ==
                   static_cast<ssize_t>(count.gaps.size() * sizeof(Gap));
    _exit(ok ? 0 : 5);
}

using drel::test::Glitch;
using drel::test::GraphProfiler;

// How much damage each glitched cycle may explain, and how near.
constexpr std::uint64_t kQuantaPerCycle = 4;
constexpr std::uint64_t kNearGlitch = kRate / 2;
// Beyond one glitch in this many seconds the server is too unwell to judge by.
constexpr double kSecondsPerGlitch = 5;

constexpr std::uint64_t kSameMoment = kRate; // a second of the played signal

// Samples of `gaps` that `control` did not lose about the same moment too
// (when both lose, they lose about as much, though not the same samples).
std::uint64_t lost_alone(const std::vector<Gap> &gaps, const std::vector<Gap> &control) {
    std::uint64_t alone = 0;
    for (const Gap &g : gaps) {
        std::uint64_t shared = 0;
        for (const Gap &c : control) {
            const std::uint64_t apart = g.first > c.first ? g.first - c.first : c.first - g.first;
            shared += apart <= kSameMoment ? c.n : 0;
        }
        alone += g.n - std::min<std::uint64_t>(shared, g.n);
    }
    return alone;
}

// Takes from the budgets of the glitches near sample `first` of the signal
// what they can explain of `n` damaged samples, and returns it.
std::uint64_t explain(std::uint64_t first, std::uint64_t n, const std::vector<Glitch> &glitches,
                      std::vector<std::uint64_t> &budgets) {
    std::uint64_t explained = 0;
    for (std::size_t i = 0; i < glitches.size(); ++i) {
        const Glitch &g = glitches[i];
        const std::uint64_t end = g.first + g.cycles * g.quantum;
        if (first + kNearGlitch >= g.first && first <= end + kNearGlitch) {
            const std::uint64_t take = std::min(budgets[i], n - explained);
            budgets[i] -= take;
            explained += take;
        }
    }
    return explained;
}

// Where each gap lay in the played signal, for the record.
void print_gaps(const char *who, const std::vector<Gap> &gaps) {
    for (const Gap &g : gaps) {
        std::printf("soak: %s lost %llu samples at %.3f s of the signal\n", who,
                    static_cast<unsigned long long>(g.n), static_cast<double>(g.first) / kRate);
    }
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const bool profiled = argc > 3 && std::strcmp(argv[2], "--pipewire-profile") == 0;
    if (argc > 2 && !profiled) {
        std::fprintf(stderr, "usage: drel_soak SECONDS [--pipewire-profile DIR]\n");
        return 2;
    }
    // Without it, pw-profiler would profile whichever PipeWire runs for the
    // user, not the server the capture records from.
    if (profiled && std::getenv("PIPEWIRE_RUNTIME_DIR") == nullptr) {
        std::fprintf(stderr, "soak: --pipewire-profile needs PIPEWIRE_RUNTIME_DIR\n");
        return 2;
    }
    // From before the player starts to after the capture ends.
    GraphProfiler profile;
    if (profiled) {
        profile.start(argv[3]);
        const auto t0 = std::chrono::steady_clock::now();
        while (!profile.attached() && profile.running() &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!profile.attached()) {
            std::fprintf(stderr, "soak: pw-profiler did not attach:\n%s", profile.said().c_str());
            return 2;
        }
    }
    const pid_t player = fork();
    if (player == 0) {
        play_counting();
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        kill(player, SIGKILL);
        profile.end();
        return 2;
    }
    const pid_t control = fork();
    if (control == 0) {
        close(pipe_fds[0]);
        record_control(seconds + 1, pipe_fds[1]); // outlasts the capture
    }
    close(pipe_fds[1]);

    drel_context *ctx = nullptr;
    int32_t rate = 0;
    if (drel_create(nullptr, &rate, nullptr, &ctx) != DREL_OK || drel_start(ctx) != DREL_OK) {
        std::fprintf(stderr, "soak: %s\n", ctx ? drel_last_error(ctx) : drel_last_error(nullptr));
        kill(player, SIGKILL);
        kill(control, SIGKILL);
        profile.end();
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
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu_percent = 100.0 * (cpu_seconds() - cpu0) / elapsed;
    // The control's gaps, once it has recorded as long as the capture.
    std::uint64_t header[2] = {0, 0};
    std::vector<Gap> control_gaps;
    int control_status = 0;
    bool control_ok =
        read(pipe_fds[0], header, sizeof header) == sizeof header && header[1] <= kMaxGaps;
    if (control_ok) {
        control_gaps.resize(header[1]);
        const auto bytes = static_cast<ssize_t>(control_gaps.size() * sizeof(Gap));
        control_ok =
            read(pipe_fds[0], control_gaps.data(), static_cast<std::size_t>(bytes)) == bytes;
    }
    waitpid(control, &control_status, 0);
    control_ok = control_ok && WIFEXITED(control_status) && WEXITSTATUS(control_status) == 0;
    kill(player, SIGKILL);
    waitpid(player, nullptr, 0);

    std::printf("soak: %.0f s, %llu samples, lost %llu, repeated %llu, corrupt %llu, silent %llu, "
                "zeroed in place %llu, CPU %.2f %% of a core, RSS %.1f -> %.1f MB\n",
                elapsed, static_cast<unsigned long long>(count.samples),
                static_cast<unsigned long long>(count.lost),
                static_cast<unsigned long long>(count.repeated),
                static_cast<unsigned long long>(count.corrupt),
                static_cast<unsigned long long>(count.silent),
                static_cast<unsigned long long>(count.zeroed), cpu_percent, rss0, rss_mb());
    // The server's glitches; a server that glitches too often explains nothing.
    const std::vector<Glitch> glitches = profile.glitches(kRate);
    const bool judged = static_cast<double>(glitches.size()) <= seconds / kSecondsPerGlitch;
    std::vector<std::uint64_t> budgets;
    for (const Glitch &g : glitches) {
        budgets.push_back(judged ? kQuantaPerCycle * g.cycles * g.quantum : 0);
    }
    // What the glitches leave unexplained of each gap, for the control.
    std::vector<Gap> left;
    std::uint64_t alone = 0;
    for (const Gap &g : count.gaps) {
        left.push_back({g.first, g.n - explain(g.first, g.n, glitches, budgets)});
    }
    for (const Gap &o : count.other) {
        alone += o.n - explain(o.first, o.n, glitches, budgets);
    }
    if (control_ok) {
        alone += lost_alone(left, control_gaps);
    } else {
        for (const Gap &g : left) {
            alone += g.n;
        }
    }
    // Damage beyond the first few places is not named; then all of it counts.
    const std::uint64_t damage = count.lost + count.repeated + count.corrupt;
    if (count.gaps.size() >= kMaxGaps || count.other.size() >= kMaxGaps) {
        alone = damage;
    }
    print_gaps("the capture", count.gaps);
    for (const Gap &o : count.other) {
        std::printf("soak: the capture had %llu samples repeated or corrupt at %.3f s of the "
                    "signal\n",
                    static_cast<unsigned long long>(o.n), static_cast<double>(o.first) / kRate);
    }
    print_gaps("the plain recorder", control_gaps);
    for (std::size_t i = 0; i < glitches.size() && i < kMaxGaps; ++i) {
        std::printf("soak: the server's graph glitched at %.3f s of the signal (%llu cycles)\n",
                    static_cast<double>(glitches[i].first) / kRate,
                    static_cast<unsigned long long>(glitches[i].cycles));
    }
    if (!judged) {
        std::printf("soak: the server glitched %zu times in %.0f s: too often to tell its damage "
                    "from the capture's\n",
                    glitches.size(), seconds);
    }
    if (control_ok) {
        std::printf("soak: the plain libpulse recorder lost %llu\n",
                    static_cast<unsigned long long>(header[0]));
    } else {
        std::printf("soak: the plain libpulse recorder failed (status %d)\n", control_status);
    }
    std::printf("soak: of the capture's %llu samples lost, repeated or corrupt, %llu lay where "
                "the server's graph glitched or the recorder lost as much (the server's), "
                "%llu alone\n",
                static_cast<unsigned long long>(damage),
                static_cast<unsigned long long>(damage - alone),
                static_cast<unsigned long long>(alone));
    const bool clean =
        alone == 0 && count.samples > static_cast<std::uint64_t>(0.9 * seconds * rate);
    return clean ? 0 : 1;
}
