// drel-capture: records the system audio output through the drel library
// into a float WAV file, or as raw float32 on standard output.
#include "signal_match.h"
#include "sound_file.h"

#include <drel.h>

#include <getopt.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
// Maps the POSIX names onto their Windows counterparts, so the terminal checks in main read the
// same on both platforms.
#define isatty _isatty
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit codes.
enum Exit {
    // These numbers are repeated in the "Exit status" table of kUsageText, which scripts may rely
    // on, so change both together.
    kOk = 0,
    kUsage = 2,
    kCreateFailed = 3,
    kStartFailed = 4,
    kOutputFailed = 5,
    kReferenceFailed = 6,
};

// How long a capture may hold only exact zeros before the warning below.
constexpr int kZeroWarningSeconds = 3;
// Printed from two places in main: during the capture once kZeroWarningSeconds have passed, and
// after it when the capture ended sooner.
const char *const kZeroAdvice =
    "Nothing may be playing; on macOS it is what a missing System Audio Recording permission "
    "gives. The permission belongs to the app that runs this tool (the terminal, from a "
    "command line): allow it under System Settings > Privacy & Security > Screen & System "
    "Audio Recording. An app bundle needs NSAudioCaptureUsageDescription in its Info.plist.";

const char *const kUsageText = R"(Usage: drel-capture [OPTION]... [FILE]
Record the system audio output (everything all programs play) as mono
32-bit float samples, into FILE as a float WAV file, or as raw float32
samples on standard output when FILE is '-'. Without FILE: capture.wav.

  -d, --duration=SECONDS   stop after SECONDS (decimals allowed);
                           default: until interrupted (Ctrl-C)
  -r, --reference=WAV      afterwards, find WAV (what was played) in the
                           capture and report lag, correlation and gain
  -q, --quiet              no live level meter
  -h, --help               show this help and exit
  -V, --version            show the version and exit

The summary (rate, samples, duration, peak and RMS in dBFS) goes to
standard error. A live level meter is shown when standard error is a
terminal.

Exit status:
  0  recorded
  2  bad command line
  3  the capture could not be created (the library's message is shown)
  4  the capture could not be started
  5  the output could not be written
  6  the reference could not be read

Examples:
  drel-capture -d 10 out.wav        record ten seconds into out.wav
  drel-capture - | sox -t f32 -r 48000 -c 1 - -n stat
)";

// The only state shared with the signal handler. The capture loop polls it on each pass, about
// every 10 ms.
std::atomic<bool> g_interrupted{false};

// Only sets the flag, because little else is allowed inside a signal handler. Stopping the capture
// and printing the summary happen in main, once the loop sees the flag.
extern "C" void on_signal(int) {
    g_interrupted.store(true);
}

// Full scale (1.0) gives 0 dB and 0.5 gives about -6.02. Zero gives minus infinity, which printf
// shows as "-inf"; the meter has to clamp it before converting to an integer.
double dbfs(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude) : -INFINITY;
}

struct Options {
    double seconds = -1; // < 0: until interrupted
    std::string output = "capture.wav";
    std::string reference;
    bool quiet = false;
};

// Returns false when main must exit at once with exit_code, which covers --help and --version
// (kOk) as well as errors (kUsage). On true, exit_code is left as it was.
bool parse(int argc, char **argv, Options &o, int &exit_code) {
    static const option longs[] = {{"duration", required_argument, nullptr, 'd'},
                                   {"reference", required_argument, nullptr, 'r'},
                                   {"quiet", no_argument, nullptr, 'q'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    // Long options map to their short letters, so one switch serves both forms. A lone "-" is not
    // an option to getopt_long and stays behind as the output operand.
    while ((c = getopt_long(argc, argv, "d:r:qhV", longs, nullptr)) != -1) {
        switch (c) {
        case 'd': {
            char *end = nullptr;
            o.seconds = std::strtod(optarg, &end);
            // Rejects text without a number, trailing characters ("10s"), and values that are
            // zero, negative or infinite. Writing !(x > 0) instead of x <= 0 also catches NaN, for
            // which every ordered comparison is false.
            if (end == optarg || *end != '\0' || !(o.seconds > 0) || !std::isfinite(o.seconds)) {
                std::fprintf(stderr, "drel-capture: invalid duration '%s'\n", optarg);
                exit_code = kUsage;
                return false;
            }
            break;
        }
        case 'r': o.reference = optarg; break;
        case 'q': o.quiet = true; break;
        case 'h':
            std::fputs(kUsageText, stdout);
            exit_code = kOk;
            return false;
        case 'V':
            std::puts("drel-capture " DREL_VERSION);
            exit_code = kOk;
            return false;
        // getopt_long has already printed what was wrong with the option, so only the hint is
        // added.
        default:
            std::fputs("Try 'drel-capture --help' for more information.\n", stderr);
            exit_code = kUsage;
            return false;
        }
    }
    if (optind < argc) {
        o.output = argv[optind++];
    }
    if (optind < argc) {
        std::fprintf(stderr, "drel-capture: one output only ('%s' is extra)\n", argv[optind]);
        exit_code = kUsage;
        return false;
    }
    return true;
}

// Where the samples go: a float WAV file or raw float32 on stdout.
class Sink {
  public:
    bool open(const std::string &path, int rate) {
        if (path == "-") {
#if defined(_WIN32)
            // In text mode Windows would insert a carriage return before every 0x0A byte, shifting
            // all float samples after it.
            _setmode(_fileno(stdout), _O_BINARY); // samples, not text
#endif
            to_stdout_ = true;
            return true;
        }
        std::string error;
        if (!file_.open(path, rate, error)) {
            std::fprintf(stderr, "drel-capture: cannot write %s: %s\n", path.c_str(),
                         error.c_str());
            return false;
        }
        return true;
    }
    bool write(const float *x, std::size_t n) {
        if (to_stdout_) {
            // Flushing each block lets a program at the other end of a pipe get samples promptly,
            // and makes a closed pipe or full disk show up here, where it ends the capture loop.
            return std::fwrite(x, sizeof(float), n, stdout) == n && std::fflush(stdout) == 0;
        }
        return file_.write(x, n);
    }

  private:
    bool to_stdout_ = false;
    drel::tools::WavWriter file_;
};

bool read_mono(const std::string &path, std::vector<float> &out) {
    std::string error;
    if (!drel::tools::read_wav_mono(path, out, error)) {
        std::fprintf(stderr, "drel-capture: cannot read %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    int code = kOk;
    if (!parse(argc, argv, opt, code)) {
        return code;
    }
    // Checked before anything is created, so this exit has nothing to release.
    if (opt.output == "-" && isatty(STDOUT_FILENO)) {
        std::fputs("drel-capture: refusing to write raw samples to a terminal\n", stderr);
        return kUsage;
    }

    drel_context *ctx = nullptr;
    int32_t rate = 0;
    // The rate comes back from the library and drives everything below: the WAV header, the sample
    // limit and all time figures. No context exists after a failure, hence the null argument when
    // asking for the message.
    if (const int32_t rc = drel_create(nullptr, &rate, nullptr, &ctx); rc != DREL_OK) {
        std::fprintf(stderr, "drel-capture: cannot create the capture (%d): %s\n", rc,
                     drel_last_error(nullptr));
        return kCreateFailed;
    }
    Sink sink;
    // Opened after drel_create because the file needs the rate, and before drel_start so that an
    // unwritable path fails before recording begins.
    if (!sink.open(opt.output, rate)) {
        drel_destroy(ctx);
        return kOutputFailed;
    }
    // Installed before the start, so an interrupt from here on ends the loop normally and the
    // summary is still printed.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (const int32_t rc = drel_start(ctx); rc != DREL_OK) {
        std::fprintf(stderr, "drel-capture: cannot start the capture (%d): %s\n", rc,
                     drel_last_error(ctx));
        drel_destroy(ctx);
        return kStartFailed;
    }

    const bool meter = !opt.quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    // The limit is counted in samples, not clock time, and rounded to nearest: 1.5 s at 48000 Hz
    // gives 72000.5, cut to 72000. Zero means no limit.
    const auto want = static_cast<std::uint64_t>(opt.seconds > 0 ? opt.seconds * rate + 0.5 : 0);
    // Room for about 0.68 s at 48 kHz, while a 10 ms pass normally brings about 480 samples, so a
    // late wake-up can catch up in one read.
    std::vector<float> buf(32768);
    std::vector<float> kept; // for --reference
    std::uint64_t total = 0;
    std::uint64_t nonzero = 0;
    double peak = 0, energy = 0, meter_peak = 0;
    auto next_meter = started;
    bool write_ok = true;
    // Without the System Audio Recording permission macOS delivers exact
    // zeros and no call fails: say so once the first seconds hold nothing else.
    const auto zeros_checked_at = static_cast<std::uint64_t>(kZeroWarningSeconds * rate);
    bool warned_zeros = false;

    // Testing total < want here also keeps the unsigned want - total below from wrapping around.
    while (!g_interrupted.load() && (want == 0 || total < want) && write_ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int32_t n = drel_read_f32(ctx, buf.data(), static_cast<int32_t>(buf.size()));
        if (want != 0) {
            // Trims the last block to the exact length: with want 480000 and total 479900, a read
            // of 480 samples keeps 100. This precedes the level sums, so the statistics cover just
            // the samples written.
            n = static_cast<int32_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(n), want - total));
        }
        for (int32_t i = 0; i < n; ++i) {
            const double x = buf[static_cast<std::size_t>(i)];
            peak = std::max(peak, std::fabs(x));
            meter_peak = std::max(meter_peak, std::fabs(x));
            energy += x * x;
            nonzero += x != 0.0;
        }
        if (n > 0) {
            write_ok = sink.write(buf.data(), static_cast<std::size_t>(n));
            if (!opt.reference.empty()) {
                // Held in memory for the search after the capture, at four bytes a sample, so it
                // grows for as long as the recording runs.
                kept.insert(kept.end(), buf.begin(), buf.begin() + n);
            }
            total += static_cast<std::uint64_t>(n);
        }
        // nonzero counts over the whole capture, so a single nonzero sample rules the warning out
        // for good.
        if (!warned_zeros && total >= zeros_checked_at && total > 0 && nonzero == 0) {
            warned_zeros = true;
            std::fprintf(stderr, "%swarning: the first %d s are nothing but exact zeros. %s\n",
                         meter ? "\n" : "", kZeroWarningSeconds, kZeroAdvice);
        }
        const auto now = std::chrono::steady_clock::now();
        if (meter && now >= next_meter) {
            // The floor of -60 dB keeps the bar count from going negative and turns minus infinity
            // into an empty bar. A peak of 0.1 is -20 dB, giving 40 / 60 * 40 = 26 bars. Above
            // full scale the count passes 40, but printing stops at the end of the 40-character
            // string.
            const double level = std::max(dbfs(meter_peak), -60.0);
            const int bars = static_cast<int>((level + 60.0) / 60.0 * 40.0);
            std::fprintf(stderr, "\r%7.1f s  [%-40.*s] %6.1f dBFS ",
                         std::chrono::duration<double>(now - started).count(), bars,
                         "########################################", dbfs(meter_peak));
            // Each refresh thus shows the peak since the previous one, while peak keeps the
            // maximum of the whole run for the summary.
            meter_peak = 0;
            next_meter = now + std::chrono::milliseconds(100);
        }
    }
    drel_stop(ctx);
    drel_destroy(ctx);
    // The meter redraws one line with a carriage return, so the cursor must leave it before the
    // summary.
    if (meter) {
        std::fputc('\n', stderr);
    }
    if (!write_ok) {
        std::fprintf(stderr, "drel-capture: writing %s failed\n", opt.output.c_str());
        return kOutputFailed;
    }

    const double seconds = rate > 0 ? static_cast<double>(total) / rate : 0;
    const double rms = total > 0 ? std::sqrt(energy / static_cast<double>(total)) : 0;
    std::fprintf(stderr, "rate %d Hz, %llu samples, %.2f s, peak %.1f dBFS, RMS %.1f dBFS%s%s\n",
                 rate, static_cast<unsigned long long>(total), seconds, dbfs(peak), dbfs(rms),
                 opt.output == "-" ? "" : " -> ", opt.output == "-" ? "" : opt.output.c_str());
    // Covers captures that ended before the check in the loop was due; warned_zeros prevents a
    // second warning.
    if (total > 0 && nonzero == 0 && !warned_zeros) {
        std::fprintf(stderr, "warning: the capture holds nothing but exact zeros. %s\n",
                     kZeroAdvice);
    }

    // The reference is read only now, so an unreadable one costs the report and the exit code but
    // not the recording.
    if (!opt.reference.empty()) {
        std::vector<float> reference;
        if (!read_mono(opt.reference, reference)) {
            return kReferenceFailed;
        }
        // The lag is a sample index into the capture: 4800 at 48000 Hz prints as 100.0 ms. The
        // gain is the factor from reference to capture and can be negative, so its decibel value
        // is taken from the magnitude.
        const auto m = drel::tools::find_signal(kept, reference);
        if (m.lag < 0) {
            std::fprintf(stderr, "reference %s: not found (capture shorter than it?)\n",
                         opt.reference.c_str());
        } else {
            std::fprintf(stderr,
                         "reference %s: found at %.1f ms, correlation %.6f, gain %.4f (%.2f dB)\n",
                         opt.reference.c_str(), 1000.0 * static_cast<double>(m.lag) / rate,
                         m.correlation, m.gain, dbfs(std::fabs(m.gain)));
        }
    }
    return kOk;
}
