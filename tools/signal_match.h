// Finding a played signal inside a capture: the lag, how well it matches
// (normalised cross-correlation) and the gain.
#pragma once

#include <cstddef>
#include <vector>

namespace drel::tools {

struct Match {
    std::ptrdiff_t lag = -1; // capture index of the signal's first sample; -1: not found
    double correlation = 0;  // normalised cross-correlation at that lag, in [-1, 1]
    double gain = 0;         // least-squares gain of the capture over the signal
};

// Coarse search on 8-sample block means over every lag, then the exact lag
// within one block around each of the best few coarse peaks.
Match find_signal(const std::vector<float> &capture, const std::vector<float> &signal);

// The chunk damaged_samples looks for at a time: 10 ms at 48 kHz.
inline constexpr std::size_t kMatchChunk = 480;

// How many samples of `signal` `capture` has lost, changed or put something
// else before, looked for a chunk at a time: a chunk is held where it
// matches (correlation at least 0.999, gain within 1 %) at the lag the chunk
// before it had, or at a lag at most `drift` samples from that one, the
// nearest (samples lost or put in move everything after them). A chunk found
// nowhere counts whole; a chunk found further on counts how much further.
// `lag` is where the signal's first sample should be, a guess until the
// first chunk is found. Stops counting once past `enough`.
std::size_t damaged_samples(const std::vector<float> &capture, const std::vector<float> &signal,
                            std::ptrdiff_t lag, std::ptrdiff_t drift, std::size_t enough);

} // namespace drel::tools
