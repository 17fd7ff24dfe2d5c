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
// repeated, 1 mixed from two; a driver stopped for 60 ms caught up in 9 to 12
// cycles and cost a capture from under 3 to over 12), plus the 10 ms chunks
// a damaged stretch cuts into at each end.
constexpr std::uint64_t kQuantaPerCycle = 4;
constexpr std::uint64_t kChunk = kRate / 100;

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
    if (server.is_pipewire()) {
        static int checks = 0;
        const std::string dir = server.dir() + "/profile-" + std::to_string(++checks);
        profiler.start(dir, server.dir() + "/runtime");
        rec.record_for(300ms); // while it attaches
        if (!profiler.running()) {
            ADD_FAILURE() << "pw-profiler ended at once: see " << dir;
            return h;
        }
    }
    rec.clear();
    Witness witness(sink + ".monitor", kRate);
    Player player(signal, kRate, sink);
    rec.record_while(player);
    player.join();
    witness.stop();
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
    const std::string what = "played on " + sink + ", the capture heard it " + describe(m) +
                             ", a plain recording of the monitor " + describe(w);

    // The graph glitched: what the server got wrong may be missing.
    std::uint64_t cycles = 0, budget = 0;
    for (const Glitch &g : profiler.glitches(kRate)) {
        cycles += g.cycles;
        budget += kQuantaPerCycle * g.cycles * g.quantum + 2 * kChunk;
    }
    if (cycles > 0 && m.lag >= 0) {
        const std::size_t missing = missing_samples(rec.samples, played, m.lag,
                                                    static_cast<std::ptrdiff_t>(budget), budget);
        EXPECT_LE(missing, budget) << what << "; the server's graph glitched in " << cycles
                                   << " cycles, which explains up to " << budget
                                   << " samples missed, not " << missing << "\n"
                                   << server.state();
        std::printf("the server's graph glitched in %llu cycles; %s; it missed %zu samples "
                    "(up to %llu explained)\n",
                    static_cast<unsigned long long>(cycles), what.c_str(), missing,
                    static_cast<unsigned long long>(budget));
        return h;
    }
    // The server damaged what played, as the plain recording shows: the
    // capture must hear it as carried (with room for the silence put in:
    // the capture reads on for 300 ms after the player has drained).
    if (w.lag >= 0 && w.correlation < kHeard) {
        const auto from = witness.samples.begin() + w.lag;
        const auto span = std::min<std::ptrdiff_t>(
            static_cast<std::ptrdiff_t>(played.size()) + kRate / 5, witness.samples.end() - from);
        const Match c = find_signal(rec.samples, std::vector<float>(from, from + span));
        EXPECT_GE(c.correlation, kHeard)
            << what << ": the server damaged it, and the capture does not hear it as carried ("
            << describe(c) << ")\n"
            << server.state();
        std::printf("the server damaged what it played: %s; the capture heard it as carried "
                    "(%s)\n",
                    what.c_str(), describe(c).c_str());
        return h;
    }
    ADD_FAILURE() << what << "\n" << server.state();
    return h;
}

} // namespace drel::test
