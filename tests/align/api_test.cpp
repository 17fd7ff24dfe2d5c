// The C interface: what it refuses, what it hands out before it knows the
// delay, and the frame length at each rate.
#include <drel_align.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(AlignApi, RefusesBadArgumentsAndLeavesTheOutputAlone) {
    struct Case {
        int32_t rate, max_delay_ms;
    };
    for (const Case c : {Case{7999, 0}, Case{192001, 0}, Case{0, 0}, Case{-48000, 0},
                         Case{48000, -1}, Case{48000, 5001}}) {
        drel_aligner *al = reinterpret_cast<drel_aligner *>(0x1);
        EXPECT_EQ(drel_align_create(c.rate, c.max_delay_ms, &al), DREL_ALIGN_ERR_INVALID_ARGUMENT)
            << c.rate << " Hz, " << c.max_delay_ms << " ms";
        EXPECT_EQ(al, reinterpret_cast<drel_aligner *>(0x1));
    }
    EXPECT_EQ(drel_align_create(48000, 0, nullptr), DREL_ALIGN_ERR_INVALID_ARGUMENT);

    drel_aligner *al = nullptr;
    ASSERT_EQ(drel_align_create(48000, 0, &al), DREL_ALIGN_OK);
    std::vector<float> buf(480);
    drel_align_status st{};
    EXPECT_EQ(drel_align_push_reference(nullptr, buf.data(), 1), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_push_reference(al, nullptr, 1), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_push_reference(al, buf.data(), -1), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_push_reference(al, nullptr, 0), DREL_ALIGN_OK);
    EXPECT_EQ(drel_align_process(nullptr, buf.data(), buf.data()), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_process(al, nullptr, buf.data()), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_process(al, buf.data(), nullptr), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_get_status(nullptr, &st), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_get_status(al, nullptr), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drel_align_frame_length(nullptr), DREL_ALIGN_ERR_INVALID_ARGUMENT);
    drel_align_destroy(al);
    drel_align_destroy(nullptr);
}

TEST(AlignApi, FrameIsTenMillisecondsAtEveryRate) {
    for (int32_t rate : {8000, 16000, 22050, 44100, 48000, 96000, 192000}) {
        drel_aligner *al = nullptr;
        ASSERT_EQ(drel_align_create(rate, 5000, &al), DREL_ALIGN_OK) << rate;
        EXPECT_EQ(drel_align_frame_length(al), rate / 100);
        drel_align_destroy(al);
    }
}

// Before the delay is known the aligned reference is silence, whatever the
// reference holds: a canceller fed silence does nothing, fed a misaligned
// reference it would learn garbage.
TEST(AlignApi, SilenceUntilLockedAndStatusSaysSo) {
    drel_aligner *al = nullptr;
    ASSERT_EQ(drel_align_create(16000, 0, &al), DREL_ALIGN_OK);
    std::vector<float> ref(160, 0.5f), mic(160, 0.0f), out(160, 1.0f);
    for (int k = 0; k < 20; ++k) {
        drel_align_push_reference(al, ref.data(), 160);
        ASSERT_EQ(drel_align_process(al, mic.data(), out.data()), DREL_ALIGN_OK);
        for (float v : out) {
            ASSERT_EQ(v, 0.0f);
        }
    }
    drel_align_status st{};
    ASSERT_EQ(drel_align_get_status(al, &st), DREL_ALIGN_OK);
    EXPECT_EQ(st.locked, 0);
    EXPECT_EQ(st.delay_ms, 0.0);
    EXPECT_EQ(st.drift_ppm, 0.0);
    drel_align_destroy(al);
}

} // namespace

namespace {

// Bursts of dull noise: enough for the correlator, reproducible.
std::vector<float> bursts(std::size_t n, int rate) {
    std::vector<float> x(n, 0.0f);
    unsigned s = 7;
    float low = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        low += 0.3f * (static_cast<float>((s >> 9) & 0xffff) / 65536.0f - 0.5f - low);
        const bool on = std::sin(6.28 * 3.0 * static_cast<double>(i) / rate) > -0.3;
        x[i] = on ? low : 0.0f;
    }
    return x;
}

// A host whose capture delivers its first samples 300 ms after the
// microphone started (the echo is 100 ms late on the wall clock), and whose
// reference once carries NaNs and infinities: the delay is still found, and
// the output stays finite.
TEST(AlignTimeline, LateCaptureStartAndNonFiniteSamples) {
    constexpr int kRate = 16000, kFrame = 160;
    const std::size_t n = 6 * kRate, late = kRate * 3 / 10, echo = kRate / 10;
    const std::vector<float> played = bursts(n, kRate);
    std::vector<float> mic(n, 0.0f);
    for (std::size_t i = echo; i < n; ++i) {
        mic[i] = 0.5f * played[i - echo];
    }
    drel_aligner *al = nullptr;
    ASSERT_EQ(drel_align_create(kRate, 500, &al), DREL_ALIGN_OK);
    std::vector<float> out(kFrame), poisoned(kFrame);
    bool finite = true;
    for (std::size_t at = 0; at + kFrame <= n; at += kFrame) {
        if (at >= late) {
            const float *ref = played.data() + at;
            if (at == 2 * kRate) { // one frame of garbage in the reference
                for (int i = 0; i < kFrame; ++i) {
                    poisoned[static_cast<std::size_t>(i)] =
                        i % 2 ? std::numeric_limits<float>::quiet_NaN()
                              : std::numeric_limits<float>::infinity();
                }
                ref = poisoned.data();
            }
            drel_align_push_reference(al, ref, kFrame);
        }
        drel_align_process(al, mic.data() + at, out.data());
        for (float v : out) {
            finite = finite && std::isfinite(v);
        }
    }
    drel_align_status st{};
    drel_align_get_status(al, &st);
    EXPECT_EQ(st.locked, 1);
    EXPECT_NEAR(st.delay_ms, 100.0, 1.0);
    EXPECT_TRUE(finite);
    drel_align_destroy(al);
}

} // namespace
