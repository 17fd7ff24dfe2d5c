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

} // namespace drel::tools
