// The clock drift, measured finely from how the echo path the canceller
// sees moves over time.
//
// The delay estimates scatter by a sample or more at the full rate, and
// part of that scatter follows the programme: which frequencies are playing
// decides where between the room's reflections an estimate lands (the tones
// of music give another delay than broadband speech). A line fitted through
// them leaves the drift half a ppm out after half a minute, and a canceller
// keeps re-learning a path that glides that fast.
//
// Here a small adaptive filter (NLMS, at the low rate) learns the echo path
// from the aligned reference the reader produced to the microphone, as the
// canceller will. When the reader's drift is off, that path slides: the
// filter's spectrum now against its spectrum two seconds ago turns by
// -omega times the slide, bin by bin, whatever is playing — a path learnt
// is the room's, not the programme's, and a part of the band the programme
// leaves unexcited does not move at all. A bin counts in a pair as much as
// the far end excited it at both ends of the pair: where the programme moved
// to other tones in between, the filter there moved by learning, not by a
// slide. Summed over many pairs and fitted across frequency, the
// turn gives what the reader's drift misses; the aligner feeds it back, so
// the slide the canceller sees goes to zero.
#pragma once

#include "sample_history.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

struct kiss_fftr_state;

namespace drel::align {

class DriftEstimator {
  public:
    // `taps`: the filter's length in low-rate samples (the lead and the
    // bulk of the room); `hop`: low-rate samples between calls to add();
    // `apart`: calls between the two filters of a pair; `rate`: the low rate.
    DriftEstimator(std::size_t taps, std::size_t hop, std::size_t apart, double rate);
    ~DriftEstimator();
    DriftEstimator(const DriftEstimator &) = delete;
    DriftEstimator &operator=(const DriftEstimator &) = delete;

    // Forgets the path and every pair (a new path, perhaps on another
    // clock); the slope it measured stays the basis for the next measurement.
    void reset();

    // Called once per hop with the samples since the last call, mic and
    // aligned [end - hop, end): `steady` when the reader produced them
    // locked and without a jump, `active` when the far end played; `given`:
    // the reader's delay at `end` (low-rate samples).
    void add(const SampleHistory &mic, const SampleHistory &aligned, std::int64_t end, double given,
             bool steady, bool active);

    // Whether enough pairs agree to trust slope().
    bool ready() const { return pairs_ >= kReadyPairs; }
    // d(delay)/dt in low-rate samples per second.
    double slope() const { return basis_; }
    // Sets the slope to start from (the tracker's, until ready()).
    void set_basis(double slope);

  private:
    static constexpr int kReadyPairs = 30;

    void learn(const SampleHistory &mic, const SampleHistory &aligned, std::int64_t end);
    // Moves the basis by `delta` low-rate samples per pair, turning the sums
    // to match.
    void rebase(double delta);
    // The delay change per pair the sums show, from the bins up to `top`.
    double fit(std::size_t top) const;
    double omega(std::size_t bin) const;

    std::size_t taps_, hop_, apart_, n_, bins_;
    double pair_seconds_;
    kiss_fftr_state *forward_ = nullptr;
    std::vector<float> filter_, input_, target_, time_, window_;
    std::vector<std::complex<float>> spec_;
    // How strongly the far end excites each bin, smoothed over recent hops.
    std::vector<float> excitation_;
    int learnt_ = 0; // hops of far-end sound the filter has learnt from
    // The filter's spectrum at each of the last `apart_ + 1` calls.
    std::vector<std::complex<float>> ring_;
    std::vector<float> ring_excitation_;
    std::vector<double> ring_given_;
    std::vector<std::int64_t> ring_end_;
    std::vector<char> ring_valid_;
    std::size_t slot_ = 0;
    std::vector<std::complex<double>> sum_;
    double basis_ = 0;
    int pairs_ = 0;
};

} // namespace drel::align
