#include "hearing.h"

#include "../support/graph_profile.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace drel::test {

namespace {

constexpr double kHeard = 0.999; // correlation
constexpr double kGainSlack = 0.01;
// What a glitched cycle may cost a record stream, as the soak counts it
// (measured: a catch-up of 2 cycles cost a capture 4 quanta: 2 lost, 1
// repeated, 1 mixed from two), plus the chunks a damaged stretch cuts into at
// each end; a glitch counts where it falls within half a second of what was
// played. Damage past a quarter of the signal, or a server glitching twice in
// one check, is beyond explaining.
constexpr std::uint64_t kQuantaPerCycle = 4;
constexpr auto kNearGlitch = 500ms;
constexpr std::size_t kMostExplained = 4;  // 1 / this of the played signal
constexpr std::size_t kMostGlitchRuns = 1; // in one check

bool heard(const Match &m) {
    return m.lag >= 0 && m.correlation >= kHeard && std::abs(m.gain - 1.0) <= kGainSlack;
}

std::string describe(const Match &m) {
    if (m.lag < 0) {
        return "not at all";
    }
    char text[96];
    std::snprintf(text, sizeof text, "at correlation %.5f, gain %.5f", m.correlation, m.gain);
    return text;
}

} // namespace

Heard expect_heard(PrivateServer &server, Recorder &rec, const std::vector<float> &signal,
                   std::string sink) {
    Heard h;
    if (sink.empty()) {
        const auto d = server.default_sink();
        if (!d || d->name.empty()) {
            ADD_FAILURE() << "no default sink\n" << server.state();
            return h;
        }
        sink = d->name;
    }
    GraphProfiler profiler;
    Clock::time_point attached{};
    if (server.is_pipewire()) {
        static int checks = 0;
        profiler.start(server.dir() + "/profile-" + std::to_string(++checks),
                       server.dir() + "/runtime");
        for (const auto t0 = Clock::now();
             !profiler.attached() && profiler.running() && Clock::now() - t0 < 2s;) {
            rec.record_for(10ms);
        }
        if (!profiler.attached()) {
            ADD_FAILURE() << "pw-profiler did not attach:\n" << profiler.said();
            return h;
        }
        attached = Clock::now();
    }
    rec.clear();
    const auto began = Clock::now();
    Witness witness(sink + ".monitor", kRate);
    Player player(signal, kRate, sink);
    rec.record_while(player);
    player.join();
    witness.stop();
    const auto ended = Clock::now();
    h.first_write = player.first_write();
    if (!player.ok()) {
        ADD_FAILURE() << "could not play on " << sink;
        return h;
    }

    const auto played = settled(signal);
    const Match m = find_signal(rec.samples, played);
    h.match = m;
    if (heard(m)) {
        return h;
    }
    const Match w = find_signal(witness.samples, played);
    std::string what = "played on " + sink + ", the capture heard it " + describe(m) +
                       ", a plain recording of the monitor " + describe(w);

    // The server damaged what played, as the plain recording shows: the
    // capture must hear it as carried (with room for the silence put in:
    // the capture reads on for 300 ms after the player has drained). By
    // correlation alone: PipeWire's mono mix of the monitor is not at the
    // level of the capture's.
    if (w.lag >= 0 && w.correlation < kHeard) {
        const auto from = witness.samples.begin() + w.lag;
        const auto span = std::min<std::ptrdiff_t>(
            static_cast<std::ptrdiff_t>(played.size()) + kRate / 5, witness.samples.end() - from);
        const Match c = find_signal(rec.samples, std::vector<float>(from, from + span));
        if (c.lag >= 0 && c.correlation >= kHeard) {
            std::printf("the server damaged what it played: %s; the capture heard it as carried "
                        "(%s)\n",
                        what.c_str(), describe(c).c_str());
            return h;
        }
        what += "; the capture heard the plain recording " + describe(c);
    }

    // The graph glitched while it played: what each glitched cycle may have
    // cost this stream is not the capture's.
    std::size_t runs = 0, cycles = 0, budget = 0;
    for (const Glitch &g : profiler.glitches(kRate)) {
        const auto at = attached + std::chrono::microseconds(g.first * 1'000'000 / kRate);
        if (at + kNearGlitch >= began && at <= ended + kNearGlitch) {
            ++runs;
            cycles += g.cycles;
            budget += kQuantaPerCycle * g.cycles * g.quantum + 2 * kMatchChunk;
        }
    }
    if (runs > 0) {
        budget = std::min(budget, played.size() / kMostExplained);
        const std::size_t damaged =
            damaged_samples(rec.samples, played, std::max<std::ptrdiff_t>(m.lag, 0),
                            static_cast<std::ptrdiff_t>(budget), budget);
        what += "; the server's graph glitched " + std::to_string(runs) + " time(s), " +
                std::to_string(cycles) + " cycles, which explains up to " + std::to_string(budget) +
                " samples damaged; the capture has " + std::to_string(damaged) +
                (damaged > budget ? " or more" : "");
        if (runs <= kMostGlitchRuns && damaged <= budget) {
            std::printf("%s\n", what.c_str());
            return h;
        }
    }
    ADD_FAILURE() << what << "\n"
                  << (server.is_pipewire() ? "pw-profiler said:\n" + profiler.said() : "")
                  << server.state();
    return h;
}

} // namespace drel::test
