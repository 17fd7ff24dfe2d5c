// The signal the real-capture tests play: two tones and noise, so that it has
// one clear correlation peak, well inside [-1, 1].
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace drel::test {

inline std::vector<float> test_signal(std::size_t samples, int rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::vector<float> v(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        v[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                  0.15 * std::sin(2 * std::numbers::pi * 1234.5 * t)) +
               noise(rng);
    }
    return v;
}

} // namespace drel::test
