// Sample helpers shared by the sample-path tests: awkward values and
// bit-exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace drel::test {

// Random values with the awkward ones mixed in.
inline std::vector<float> awkward(std::size_t n, std::mt19937 &rng) {
    // The draw below relies on there being nine entries; a change in their number must change its
    // bound too.
    static const float specials[] = {std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::denorm_min(),
                                     -std::numeric_limits<float>::denorm_min() * 3,
                                     0.0f,
                                     -0.0f,
                                     std::numeric_limits<float>::max(),
                                     1e-38f};
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 19);
    std::vector<float> v(n);
    for (auto &x : v) {
        const int p = pick(rng);
        // Of the 20 equally likely draws, 0 to 8 take a special value (45%). From 9 up, odd draws
        // scale the random value down to within 0.001 and even ones leave it: 3 gives denorm_min,
        // 11 a quiet sample, 14 a full-range one.
        x = p < 9 ? specials[p] : value(rng) * (p % 2 ? 1e-3f : 1.0f);
    }
    return v;
}

// Comparing bits tells 0.0f from -0.0f, which == would call equal.
inline bool same_value(float a, float b) {
    // Bit-identical, except that NaN payloads may differ between code paths.
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

inline void expect_identical(const std::vector<float> &got, const std::vector<float> &want) {
    // A failed ASSERT returns from this helper, so the loop never indexes past the shorter vector;
    // the calling test itself goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Stops at the first differing sample, so one fault does not print thousands of lines.
        ASSERT_TRUE(same_value(got[i], want[i]))
            << "sample " << i << ": " << got[i] << " vs " << want[i];
    }
}

} // namespace drel::test
