/*
 * Turns a tab-separated cycle log into runs of glitched cycles, placed in samples of the played
 * signal. One pass carries the sample position, the node ids last seen and a settling countdown
 * from line to line; each line is judged by its period and its slots' statuses, and a glitch
 * extends the last run or opens another. The position then advances for every line with enough
 * columns, glitched or not.
 */
#include "server_profile.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

namespace drel::soak {

namespace {

constexpr std::size_t kDriverColumns = 4;
constexpr std::size_t kSlotColumns = 8;
constexpr std::size_t kStatus = 6;        // within a slot
constexpr int kTriggered = 1, kAwake = 2; // the node had not finished
constexpr std::uint64_t kSettleCycles = 2;
constexpr std::uint64_t kSameRunQuanta = 2;

} // namespace

std::vector<Glitch> read_glitches(std::istream &log, int rate) {
    std::vector<Glitch> runs;
    std::string line;
    std::vector<std::string> nodes, had_nodes; // ids of the slots in use
    std::uint64_t position = 0;                // samples, at the start of this cycle
    std::uint64_t settling = 0;                // cycles left not to count after a join or leave
    bool first = true;
    while (std::getline(log, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) {
            f.push_back(x);
        }
        if (f.size() < kDriverColumns) {
            continue;
        }
        const double period = std::atof(f[0].c_str()), expected = std::atof(f[3].c_str());
        // An expected period of 21333 us at 48000 Hz gives 1023.98, rounded to 1024 samples.
        const auto quantum = static_cast<std::uint64_t>(std::llround(expected * rate / 1e6));
        bool glitched = expected > 0 && period < expected / 2;
        nodes.clear();
        for (std::size_t b = kDriverColumns; b + kSlotColumns <= f.size(); b += kSlotColumns) {
            const bool used = f[b].find_first_of("0123456789") != std::string::npos;
            if (used) {
                nodes.push_back(f[b]);
            }
            const int status = used ? std::atoi(f[b + kStatus].c_str()) : 0;
            glitched = glitched || status == kTriggered || status == kAwake;
        }
        if (first || nodes != had_nodes) {
            // One more than the cycles to settle, since this cycle takes one off just below: 3
            // covers the change and the two cycles after it.
            settling = kSettleCycles + 1;
        }
        had_nodes = nodes;
        if (settling > 0) {
            --settling;
            glitched = false;
        }
        if (glitched) {
            // After a single glitch at 0 with a quantum of 1024, a glitch at 2048 still joins the
            // run, while one at 3072 opens another.
            if (!runs.empty() &&
                runs.back().first + (runs.back().cycles - 1 + kSameRunQuanta) * quantum >=
                    position) {
                ++runs.back().cycles;
            } else {
                runs.push_back({position, 1, quantum});
            }
        }
        first = false;
        position += quantum;
    }
    return runs;
}

} // namespace drel::soak
