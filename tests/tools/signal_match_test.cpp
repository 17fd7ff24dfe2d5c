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

// A second of signal placed at 1000 in a capture, then damaged from 20000 on
// (1024 samples: a PipeWire quantum). The count goes in 10 ms chunks, so a
// damaged stretch may cost up to a chunk more at each end; it stops once past
// enough.
TEST(DamagedSamples, CountsWhatACaptureLostChangedOrPutInAndNothingElse) {
    const std::vector<float> signal = drel::test::test_signal(48000, 48000, 7);
    constexpr std::ptrdiff_t kLag = 1000, kAt = 20000, kQuantum = 1024, kDrift = 4096;
    constexpr std::size_t kEdges = 2 * kMatchChunk, kEnough = 12000;
    using Capture = std::vector<float>;
    const auto at = [](Capture &c, std::ptrdiff_t i) { return c.begin() + kLag + i; };
    const auto lose = [&](Capture &c, std::ptrdiff_t from, std::ptrdiff_t n) {
        c.erase(at(c, from), at(c, from + n));
    };
    const struct {
        const char *what;
        std::function<void(Capture &)> damage;
        std::size_t least, most;
        std::ptrdiff_t guess = 0; // how far off the first guess of the lag is
    } cases[] = {
        {"whole", [](Capture &) {}, 0, 0},
        {"whole, from a guess a quantum off", [](Capture &) {}, 0, 0, kQuantum},
        {"a quantum lost", [&](Capture &c) { lose(c, kAt, kQuantum); }, kQuantum,
         kQuantum + kEdges},
        {"a quantum repeated",
         [&](Capture &c) {
             c.insert(at(c, kAt), signal.begin() + kAt - kQuantum, signal.begin() + kAt);
         },
         kQuantum, kQuantum + kEdges},
        {"a quantum of zeros put in", [&](Capture &c) { c.insert(at(c, kAt), kQuantum, 0.0f); },
         kQuantum, kQuantum + kEdges},
        {"a quantum zeroed in place",
         [&](Capture &c) { std::fill(at(c, kAt), at(c, kAt + kQuantum), 0.0f); }, kQuantum,
         kQuantum + kEdges},
        // Each within the drift of the one before, together beyond it.
        {"three stretches lost apart",
         [&](Capture &c) {
             for (const std::ptrdiff_t from : {3 * kAt / 2, kAt, kAt / 2}) {
                 lose(c, from, 2000);
             }
         },
         6000, 6000 + 3 * kEdges},
        {"moved further than the drift", [&](Capture &c) { lose(c, kAt, 2 * kDrift); }, kEnough + 1,
         kEnough + kMatchChunk},
        {"at 0.9 of its level",
         [](Capture &c) {
             for (float &x : c) {
                 x *= 0.9f;
             }
         },
         kEnough + 1, kEnough + kMatchChunk},
    };
    for (const auto &k : cases) {
        Capture c(kLag, 0.0f);
        c.insert(c.end(), signal.begin(), signal.end());
        k.damage(c);
        c.resize(c.size() + 9600, 0.0f);
        const std::size_t damaged = damaged_samples(c, signal, kLag + k.guess, kDrift, kEnough);
        EXPECT_GE(damaged, k.least) << k.what;
        EXPECT_LE(damaged, k.most) << k.what;
    }
    // Another signal is not there at all.
    const auto other = drel::test::test_signal(60000, 48000, 8);
    EXPECT_GT(damaged_samples(other, signal, kLag, kDrift, kEnough), kEnough);
}

} // namespace
} // namespace drel::tools
