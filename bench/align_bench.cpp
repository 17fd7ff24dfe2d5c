// drel_align's figures: the cost of a frame as a fraction of real time at
// 48 kHz, and the evaluation table (speexdsp's ERLE with the exactly
// aligned, the aligned and the raw reference on every scene). The last lines
// printed are ratios, one per line:
//   ratio <name> <value>
#include "scenes.h"

#include <drel_align.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace drel::align::test;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Cost {
    double mean_fraction = 0;  // CPU time over audio time
    double worst_fraction = 0; // the costliest frame over a frame's duration
};

// Push and process, frame by frame, as a live host would; CPU time only.
Cost frame_cost(const Scene &scene, const Rendered &r) {
    drel_aligner *al = nullptr;
    drel_align_create(r.rate, 0, &al);
    const auto frame = static_cast<std::size_t>(drel_align_frame_length(al));
    const double eps = scene.drift_ppm * 1e-6;
    std::vector<float> out(frame);
    std::size_t pushed = 0;
    double total = 0, worst = 0;
    std::size_t frames = 0;
    for (std::size_t m = 0; m + frame <= r.mic.size(); m += frame) {
        const auto due =
            std::min(r.reference.size(),
                     static_cast<std::size_t>((1 + eps) * static_cast<double>(m + frame)));
        const double t0 = thread_seconds();
        drel_align_push_reference(al, r.reference.data() + pushed,
                                  static_cast<int32_t>(due - pushed));
        drel_align_process(al, r.mic.data() + m, out.data());
        const double spent = thread_seconds() - t0;
        pushed = due;
        total += spent;
        worst = std::max(worst, spent);
        ++frames;
    }
    drel_align_destroy(al);
    const double frame_seconds = static_cast<double>(frame) / r.rate;
    return {total / (static_cast<double>(frames) * frame_seconds), worst / frame_seconds};
}

} // namespace

int main(int argc, char **argv) {
    const bool table = !(argc > 1 && std::strcmp(argv[1], "--cost-only") == 0);

    const Scene costed{
        .name = "speech 250 ms +100 ppm, 60 s", .delay_ms = 250, .drift_ppm = 100, .seconds = 60};
    const Rendered r = render(costed);
    Cost best{1e9, 1e9};
    for (int run = 0; run < 3; ++run) { // the least disturbed of three runs
        const Cost c = frame_cost(costed, r);
        best.mean_fraction = std::min(best.mean_fraction, c.mean_fraction);
        best.worst_fraction = std::min(best.worst_fraction, c.worst_fraction);
    }
    std::printf("drel_align at 48 kHz, 10 ms frames (%s): %.3f %% of one core on average, "
                "worst frame %.1f %% of its 10 ms\n",
                costed.name.c_str(), 100 * best.mean_fraction, 100 * best.worst_fraction);

    if (table) {
        std::printf("\n| scene | exactly aligned | exactly aligned, same frames | aligned | raw | "
                    "delay error | drift (true) |\n|---|---|---|---|---|---|---|\n");
        for (const Scene &s : evaluation_scenes()) {
            const Rendered x = render(s);
            const Outcome o = run_aligner(s, x);
            const double from = measure_from(s);
            std::printf(
                "| %s | %.1f dB | %.1f dB | %.1f dB | %.1f dB | %.2f ms | %+.2f ppm (%+.0f) |\n",
                s.name.c_str(), erle_db(x, x.oracle, from), erle_db(x, o.oracle, from),
                erle_db(x, o.aligned, from), erle_db(x, x.raw, from), o.worst_locked_delay_error_ms,
                o.drift_ppm, s.drift_ppm);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    std::printf("ratio align_cpu_vs_realtime_48k %.5f\n", best.mean_fraction);
    std::printf("ratio align_worst_frame_vs_frame_48k %.4f\n", best.worst_fraction);
    return 0;
}
