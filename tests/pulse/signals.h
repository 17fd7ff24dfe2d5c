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
// default one), paced by the server, on a thread of its own. It keeps 40 ms
// ahead of the server; when DREL_TEST_TIME_SCALE says the process runs slowed
// down (valgrind), it hands the whole signal over first so it plays unbroken.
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

using tools::find_signal;
using tools::Match;

} // namespace drel::test
