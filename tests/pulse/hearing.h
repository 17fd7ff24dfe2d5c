// Whether a capture heard what was played on a sink, told apart from what
// the server itself did to it on a slow machine.
#pragma once

#include "private_server.h"
#include "recorder.h"

#include <string>
#include <vector>

namespace drel::test {

// What a hearing check found: where the played signal (without its first
// 50 ms) sits in the capture, how well it matched there, and when the player
// handed over its first sample.
struct Heard {
    Match match;
    Clock::time_point first_write{};
};

// Plays `signal` on `sink` (empty: the default sink, named when the check
// begins so that a session manager cannot move the player) while `rec`
// records, and fails the calling test unless the capture heard it as the
// server carried it: correlation at least 0.999, gain 1 (the first 50 ms
// left out). Two things a slow machine makes the server do are not the
// capture's:
// - it damages what plays (a quantum of silence in the mix). A plain
//   recording of the monitor made beside the capture hears that too, and
//   then the capture must match that recording instead.
// - on PipeWire, a cycle of the graph goes wrong (a driver woken late runs
//   the cycles it owes back to back). Each record stream meets that in its
//   own way, so the graph's profile is logged beside the capture, and one
//   such run of cycles within half a second of the signal may cost the
//   capture up to four quanta a cycle (lost, repeated or changed; at most a
//   quarter of the signal), and nothing else.
// Whatever is excused is printed.
Heard expect_heard(PrivateServer &server, Recorder &rec, const std::vector<float> &signal,
                   std::string sink = {});

} // namespace drel::test
