#include "placement.h"

#include "recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace drel::test {
namespace {

using namespace std::chrono_literals;

// How long the server and the capture may take to settle after the last
// disturbance: a stream the server never feeds is given up on after about a
// second, one it never answers for after about two.
double settle_bound_ms() {
    return time_limit_ms(6000.0);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string listed(const std::vector<std::uint32_t> &sources) {
    std::string text;
    for (const std::uint32_t s : sources) {
        text += ' ';
        text += std::to_string(s);
    }
    return text.empty() ? " none" : text;
}

} // namespace

bool expect_streams(PrivateServer &server, std::size_t want, const char *when,
                    const std::string &sink_name) {
    const auto t0 = Clock::now();
    auto held_since = Clock::time_point{};
    std::optional<std::vector<std::uint32_t>> outs;
    std::optional<ServerProbe::DefaultSink> sink;
    std::uint64_t changes = server.server_changes();
    for (;;) {
        outs = server.source_outputs();
        sink = server.default_sink();
        const std::uint64_t told = server.server_changes();
        const bool quiet = told == changes;
        changes = told;
        const bool placed = quiet && outs && sink && outs->size() == want &&
                            (sink_name.empty() || sink->name == sink_name) &&
                            std::all_of(outs->begin(), outs->end(),
                                        [&](std::uint32_t s) { return s == sink->monitor; });
        if (!outs || !sink) {
            if (const std::string dead = server.gone(); !dead.empty()) {
                ADD_FAILURE() << when << ": the server died (" << dead << ")";
                return false;
            }
        }
        const auto now = Clock::now();
        if (!placed) {
            held_since = Clock::time_point{};
        } else if (held_since == Clock::time_point{}) {
            held_since = now;
        } else if (now - held_since >= 500ms) {
            break;
        }
        if (ms_between(t0, now) > settle_bound_ms()) {
            ADD_FAILURE() << when << ": want " << want << " record stream(s) on the monitor of "
                          << (sink_name.empty() ? "the default sink" : sink_name)
                          << "; the default is "
                          << (sink ? sink->name + " (monitor " + std::to_string(sink->monitor) + ")"
                                   : "(no answer)")
                          << ", the server has them on" << (outs ? listed(*outs) : " (no answer)")
                          << "\n"
                          << server.state();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::printf("%s: settled in %.0f ms\n", when, ms_between(t0, held_since));
    // A connected client can miss a default-sink change on PipeWire (see
    // server_probe.h): a capture that missed it together with this test's
    // connection would pass above unseen. A new client is told the default
    // afresh.
    EXPECT_EQ(trimmed(server.pactl_output("get-default-sink")), sink->name)
        << when << ": a new client names another default sink than this test's "
        << "connection does: the server did not tell its connected clients of a change\n"
        << server.state();
    return true;
}

} // namespace drel::test
