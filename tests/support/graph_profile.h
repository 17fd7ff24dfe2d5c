// Reading PipeWire's profile of its graph (what `pw-profiler -o FILE` logs)
// for the cycles the server itself got wrong, so that a test can tell damage
// the server did to a record stream from damage the library did.
//
// pw-profiler logs one line per cycle of one driver: four driver columns
// (period since the cycle before, end, delay, expected period; microseconds,
// a period clamped at 1.4 times the expected one), then eight columns per
// node slot: id, signal, awake and finish times, awake-signal and
// finish-awake, status, and a constant (blank fields for slots not in use).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace drel::test {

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

// pw-profiler run beside a test, logging every cycle of the graph into a
// folder of its own from start() until it is read or ended. A profile covers
// only what happens once the profiler has attached: its first logged cycle
// is the first after attached() said so, give or take a cycle.
class GraphProfiler {
  public:
    GraphProfiler() = default;
    ~GraphProfiler() { end(); }
    GraphProfiler(const GraphProfiler &) = delete;
    GraphProfiler &operator=(const GraphProfiler &) = delete;

    // Starts pw-profiler on the PipeWire server whose runtime folder is
    // `runtime` (empty: the one PIPEWIRE_RUNTIME_DIR names), writing into
    // `dir`; false when it could not be started.
    bool start(const std::string &dir, const std::string &runtime = {});
    // Whether it has attached to the server's profiler (it says so).
    bool attached() const;
    // False once it has ended by itself (no server, no profiler module).
    bool running();
    // Ends it and reads its log. The server hands profiles over once a
    // second, so a profiler still running is given time for the last cycles
    // to arrive first.
    std::vector<Glitch> glitches(int rate);
    // What it printed, for a failure message.
    std::string said() const;
    // Ends it unread.
    void end();

  private:
    pid_t pid_ = -1;
    std::string dir_;
};

} // namespace drel::test
