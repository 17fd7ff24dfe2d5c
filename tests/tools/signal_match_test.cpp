// Finding a played signal in a capture, as drel-capture --reference and the
// real-server tests do: a periodic two-tone signal (the tool's own check
// plays one) is found at its exact lag wherever it starts between the
// search's block edges.
#include "signal_match.h"

#include <gtest/gtest.h>

#include <cmath>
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

} // namespace
} // namespace drel::tools
