// The aligner judged by a real canceller (speexdsp's, 200 ms filter): on
// every scene the delay is right to 1 ms once locked, the drift to 0.2 ppm
// after 30 s (a canceller at 50 dB starts losing ground to a path that
// glides at a few tenths of a ppm), the lock comes within 3 s and again
// within 1.5 s of a jump,
// and the canceller's echo reduction with the aligned reference comes within
// 3 dB of what it reaches with the exactly aligned reference on the same
// frames: silence until the aligner's first lock, the old delay until it
// re-locks after a jump. (That is the best any aligner locking when this one
// does can give. The canceller remembers its start for the rest of a scene:
// silencing just the first 0.1-0.3 s of the exactly aligned reference moves
// its echo reduction 10 s later by -10 to +6 dB, so the reference exactly
// aligned from the first sample, also printed, measures the canceller's
// start rather than the alignment.)
#include "scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace drel::align::test {
namespace {

class Evaluation : public ::testing::TestWithParam<Scene> {};

TEST_P(Evaluation, CancellerDoesAsWellAsWithTheExactReference) {
    const Scene &scene = GetParam();
    const Rendered r = render(scene);
    const Outcome o = run_aligner(scene, r);
    ASSERT_TRUE(o.locked);
    const double from = measure_from(scene);
    const double exact = erle_db(r, r.oracle, from);
    const double oracle = erle_db(r, o.oracle, from);
    const double aligned = erle_db(r, o.aligned, from);
    std::printf("%-34s exactly aligned %5.1f dB (same frames %5.1f dB)  aligned %5.1f dB  "
                "delay %.2f ms (worst error %.2f, found after %.1f s, again after %.1f s)  "
                "drift %+.2f ppm\n",
                scene.name.c_str(), exact, oracle, aligned, o.delay_ms,
                o.worst_locked_delay_error_ms, o.found_after, o.refound_after, o.drift_ppm);
    EXPECT_GE(aligned, oracle - 3.0);
    EXPECT_LE(o.worst_locked_delay_error_ms, 1.0);
    // Found within a few seconds of far-end sound, found again within about
    // a second of a device switch.
    EXPECT_GE(o.found_after, 0.0);
    EXPECT_LE(o.found_after, 3.0);
    if (scene.jump_at >= 0) {
        EXPECT_GE(o.refound_after, 0.0);
        EXPECT_LE(o.refound_after, 1.5);
    }
    if (scene.seconds >= 30) {
        EXPECT_NEAR(o.drift_ppm, scene.drift_ppm, 0.2);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, Evaluation, ::testing::ValuesIn(evaluation_scenes()),
                         [](const ::testing::TestParamInfo<Scene> &info) {
                             std::string n;
                             for (char c : info.param.name) {
                                 n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return n;
                         });

} // namespace
} // namespace drel::align::test
