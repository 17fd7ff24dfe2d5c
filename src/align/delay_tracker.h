// Turns a stream of noisy delay estimates into a delay that holds still
// through silence and double talk, follows clock drift, and moves to a new
// delay only when several confident estimates in a row agree on it.
//
// The delay is modelled as a line over time: its slope is the drift, fitted
// by least squares over the last half minute of estimates that agreed with
// the model (older ones count less and less), or taken from a finer
// measurement while one is at hand.
#pragma once

namespace drel::align {

class DelayTracker {
  public:
    // Delays in samples, times in seconds. `tolerance`: how far an estimate
    // may stray from the model and still count as agreeing with it.
    explicit DelayTracker(double tolerance, double max_slope);

    // One estimate of the delay as it was at time t.
    void add(double t, double delay, double confidence);

    bool locked() const { return locked_; }
    // The delay the model gives for time t (valid once locked).
    double delay_at(double t) const;
    // d(delay)/dt in samples per second: the pinned slope, or the line's
    // own (0 until enough time is covered).
    double slope() const { return pinned_ ? pinned_slope_ : slope_; }
    double line_slope() const { return slope_; }
    double confidence() const { return confidence_; }
    // Takes the slope from a finer measurement until unpinned: the line
    // keeps passing through the points' centre, at this slope. The line's
    // own slope is still fitted, as a check on the finer one.
    void pin_slope(double slope);
    void unpin_slope() { pinned_ = false; }
    // How many times the delay has moved to a new one (a new path).
    int moves() const { return moves_; }

  private:
    void fit();
    void start_line(double t, double delay);

    double tolerance_, max_slope_;
    bool locked_ = false;
    bool pinned_ = false;
    double pinned_slope_ = 0;
    int moves_ = 0;
    double confidence_ = 0;
    // A run of confident estimates that disagree with the model (or that
    // precede the first lock).
    double candidate_ = 0;
    int candidate_count_ = 0;
    // Exponentially weighted sums of the points on the line, times taken
    // from `origin_`.
    double origin_ = 0, first_ = 0;
    double s0_ = 0, s1_ = 0, s2_ = 0, sd_ = 0, std_ = 0;
    double mean_t_ = 0, mean_d_ = 0, slope_ = 0;
};

} // namespace drel::align
