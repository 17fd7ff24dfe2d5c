// Test signals, playback into the private server, and matching a capture
// against what was played.
#pragma once

#include "../support/test_signal.h"
#include "signal_match.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace drel::test {

using Clock = std::chrono::steady_clock;

// Plays a mono signal as identical stereo channels on a sink (empty: the
// default one), paced by the server, on a thread of its own. It keeps 250 ms
// ahead of the server: with 40 ms, a machine busy with other builds (load 9
// on 2 cores) starved it often enough that the server played a stretch of
// silence in the middle of the signal, which the capture then recorded
// faithfully. When DREL_TEST_TIME_SCALE says the process runs slowed down
// (valgrind), it hands the whole signal over first so it plays unbroken.
class Player {
  public:
    Player(std::vector<float> signal, int rate, std::string sink = {});
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    void join();
    bool ok() const { return ok_; }
    bool finished() const { return finished_.load(); }
    Clock::time_point first_write() const { return first_write_; }

  private:
    void run();
    std::vector<float> signal_;
    int rate_;
    std::string sink_;
    bool ok_ = false;
    std::atomic<bool> finished_{false};
    Clock::time_point first_write_{};
    std::thread thread_;
};

// A plain libpulse recording of a monitor, mono at the given rate, made on a
// thread of its own until stopped: the server's own account of what played
// there, to tell damage the server did to what it played (on a slow machine
// the graph now and then misses a cycle and a quantum of silence goes into
// the mix; every client recording the monitor hears it) from the capture's.
class Witness {
  public:
    Witness(std::string monitor, int rate);
    ~Witness();
    Witness(const Witness &) = delete;
    Witness &operator=(const Witness &) = delete;

    // Ends the recording; `samples` holds it from then on.
    void stop();
    std::vector<float> samples;

  private:
    void run();
    std::string monitor_;
    int rate_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using tools::damaged_samples;
using tools::find_signal;
using tools::kMatchChunk;
using tools::Match;

} // namespace drel::test
