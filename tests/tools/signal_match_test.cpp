// Finding a played signal in a capture, as drel-capture --reference and the
// real-server tests do: a periodic two-tone signal (the tool's own check
// plays one) is found at its exact lag wherever it starts between the
// search's block edges; what a damaged capture misses of it is counted.
#include "signal_match.h"
#include "support/test_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace drel::tools {
namespace {

TEST(FindSignal, APeriodicSignalIsFoundAtItsExactLagAtEveryOffset) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> tone(72000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / 48000;
        tone[i] = static_cast<float>(0.25 * std::sin(2 * kPi * 440 * t) +
                                     0.25 * std::sin(2 * kPi * 1234 * t));
    }
    for (const std::size_t lag : {45120u, 45121u, 45123u, 45124u, 46227u}) {
        std::vector<float> capture(168000, 0.0f);
        std::copy(tone.begin(), tone.end(), capture.begin() + static_cast<std::ptrdiff_t>(lag));
        const Match m = find_signal(capture, tone);
        EXPECT_EQ(m.lag, static_cast<std::ptrdiff_t>(lag));
        EXPECT_NEAR(m.correlation, 1.0, 1e-9) << lag;
        EXPECT_NEAR(m.gain, 1.0, 1e-9) << lag;
    }
}

// A second of signal placed at 1000 in a capture, then damaged 1024 samples
// (a PipeWire quantum) from 20000 on; the count is in 10 ms chunks, so a
// damaged stretch may cost up to a chunk more at each end, and counting stops
// once past enough.
TEST(MissingSamples, CountsWhatADamagedCaptureLacksAndNothingElse) {
    const std::vector<float> signal = drel::test::test_signal(48000, 48000, 7);
    constexpr std::ptrdiff_t kLag = 1000, kAt = 20000, kQuantum = 1024, kDrift = 4096;
    constexpr std::size_t kEdges = 960, kEnough = 8000;
    using Capture = std::vector<float>;
    const auto place = [&](const std::function<void(Capture &)> &damage) {
        Capture c(kLag, 0.0f);
        c.insert(c.end(), signal.begin(), signal.end());
        damage(c);
        c.resize(c.size() + 9600, 0.0f);
        return c;
    };
    const auto at = [](Capture &c, std::ptrdiff_t i) { return c.begin() + kLag + i; };
    const struct {
        const char *what;
        std::function<void(Capture &)> damage;
        std::size_t least, most;
    } cases[] = {
        {"whole", [](Capture &) {}, 0, 0},
        {"a quantum lost", [&](Capture &c) { c.erase(at(c, kAt), at(c, kAt + kQuantum)); },
         kQuantum, kQuantum + kEdges},
        {"a quantum repeated",
         [&](Capture &c) {
             c.insert(at(c, kAt), signal.begin() + kAt - kQuantum, signal.begin() + kAt);
         },
         0, kEdges},
        {"a quantum zeroed",
         [&](Capture &c) { std::fill(at(c, kAt), at(c, kAt + kQuantum), 0.0f); }, kQuantum,
         kQuantum + kEdges},
        {"two quanta lost apart",
         [&](Capture &c) {
             c.erase(at(c, 2 * kAt), at(c, 2 * kAt + kQuantum));
             c.erase(at(c, kAt), at(c, kAt + kQuantum));
         },
         2 * kQuantum, 2 * (kQuantum + kEdges)},
        {"moved further than the drift",
         [&](Capture &c) { c.erase(at(c, kAt), at(c, kAt + 2 * kDrift)); }, kEnough + 1,
         kEnough + 480},
        {"at 0.9 of its level",
         [](Capture &c) {
             for (float &x : c) {
                 x *= 0.9f;
             }
         },
         kEnough + 1, kEnough + 480},
    };
    for (const auto &k : cases) {
        const std::size_t missing = missing_samples(place(k.damage), signal, kLag, kDrift, kEnough);
        EXPECT_GE(missing, k.least) << k.what;
        EXPECT_LE(missing, k.most) << k.what;
    }
    // Another signal is not there at all.
    const auto other = drel::test::test_signal(60000, 48000, 8);
    EXPECT_GT(missing_samples(other, signal, kLag, kDrift, kEnough), kEnough);
}

} // namespace
} // namespace drel::tools
