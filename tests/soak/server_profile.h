// Reading PipeWire's profile of its graph (what `pw-profiler -o FILE` logs)
// for the cycles the server itself got wrong, so that a soak can tell damage
// the server did to every record stream from damage the library did.
//
// pw-profiler logs one line per cycle of one driver: four driver columns
// (period since the cycle before, end, delay, expected period; microseconds,
// a period clamped at 1.4 times the expected one), then eight columns per
// node slot: id, signal, awake and finish times, awake-signal and
// finish-awake, status, and a constant (blank fields for slots not in use).
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

namespace drel::soak {

// A run of glitched cycles, placed on the played signal by counting each
// cycle as one quantum from the first cycle logged (the driver only runs
// once the first stream joins, and the player joins first).
struct Glitch {
    std::uint64_t first = 0; // the signal's sample where the run begins
    std::uint64_t cycles = 0;
    std::uint64_t quantum = 0; // samples
};

// Cycles started less than half a quantum after the one before (a driver
// that woke late runs the cycles it owes back to back) and cycles a node had
// not finished (triggered or awake). A cycle where a node joins or leaves,
// and the two after it, are not counted: a new node's first cycles are late
// by nature. Glitched cycles within two quanta of each other make one run.
std::vector<Glitch> read_glitches(std::istream &log, int rate);

} // namespace drel::soak
