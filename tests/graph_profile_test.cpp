#include "support/graph_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using drel::test::Glitch;
using drel::test::read_glitches;

// A steady cycle of three nodes (the player 45, a capture 48, a recorder
// 55), as PipeWire 0.3.65's pw-profiler logs it, with a blank slot after.
const std::string kSteady = "21328\t143\t0\t21333\t"
                            "45\t1\t65\t86\t64\t21\t3\t0\t"
                            "48\t14\t88\t97\t74\t9\t3\t0\t"
                            "55\t17\t100\t108\t83\t8\t3\t0\t"
                            " \t \t \t \t \t \t \t \t";

// The catch-up that cost a capture two quanta lost, one repeated and one
// mixed, logged on a test server: after a late wake the driver ran its owed
// cycles 19 and 125 microseconds apart, the recorder unfinished in the first.
const std::string kCatchUp[] = {
    "19\t105\t0\t21333\t45\t2\t56\t61\t54\t5\t3\t0\t48\t32\t63\t111\t31\t48\t3\t0\t"
    "55\t36\t113\t0\t77\t0\t2\t0\t \t \t \t \t \t \t \t \t",
    "125\t154\t0\t21333\t45\t0\t0\t0\t0\t0\t3\t0\t48\t0\t0\t6\t0\t0\t3\t0\t"
    "55\t0\t8\t14\t0\t6\t3\t0\t \t \t \t \t \t \t \t \t",
};

// kSteady with the slots `ids` in use and node 55 in `status`.
std::string cycle(const std::vector<int> &ids, int status = 3, const char *period = "21328") {
    std::string line = std::string(period) + "\t143\t0\t21333\t";
    for (int id : {45, 48, 55}) {
        const bool in = std::find(ids.begin(), ids.end(), id) != ids.end();
        line += !in ? " \t \t \t \t \t \t \t \t"
                    : std::to_string(id) + "\t1\t65\t86\t64\t21\t" +
                          std::to_string(id == 55 ? status : 3) + "\t0\t";
    }
    return line;
}

std::vector<Glitch> read(const std::vector<std::string> &lines) {
    std::stringstream log;
    for (const std::string &l : lines) {
        log << l << '\n';
    }
    return read_glitches(log, 48000);
}

TEST(GraphProfile, FindsTheCyclesTheServerGotWrongAndPlacesThemOnTheSignal) {
    const std::vector<int> all{45, 48, 55};
    std::vector<std::string> lines{cycle({45}), cycle({45, 55}), cycle(all)}; // joins
    lines.resize(20, kSteady);
    lines.push_back(kCatchUp[0]); // cycle 20
    lines.push_back(kCatchUp[1]);
    lines.resize(30, kSteady);
    lines.push_back(cycle(all, 3, "29866")); // late, clamped, but every node finished
    lines.push_back(cycle(all, 4));          // inactive (PipeWire 1.x): not late
    lines.resize(40, kSteady);
    lines.push_back(cycle(all, 1)); // cycle 40: triggered, never woke
    lines.resize(50, kSteady);
    lines.push_back(cycle({45, 55})); // the capture leaves
    lines.push_back(cycle({45, 55}, 2));
    lines.push_back(cycle({45, 55}, 2));

    const std::vector<Glitch> g = read(lines);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].first, 20u * 1024);
    EXPECT_EQ(g[0].cycles, 2u);
    EXPECT_EQ(g[0].quantum, 1024u); // 21333 us at 48 kHz, rounded
    EXPECT_EQ(g[1].first, 40u * 1024);
    EXPECT_EQ(g[1].cycles, 1u);
}

TEST(GraphProfile, AnEmptyOrForeignLogHasNoGlitches) {
    EXPECT_TRUE(read({}).empty());
    EXPECT_TRUE(read({"logging driver 30", "", "x"}).empty());
}

} // namespace
