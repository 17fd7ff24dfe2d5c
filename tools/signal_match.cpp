#include "signal_match.h"

#include <algorithm>
#include <cmath>

namespace drel::tools {
namespace {

constexpr std::size_t kBlock = 8;
// Coarse peaks this close to the best are refined at full rate, at most so
// many of them.
constexpr double kCoarseSlack = 0.2;
constexpr std::size_t kMaxPeaks = 256;

std::vector<double> block_means(const std::vector<float> &x) {
    std::vector<double> out(x.size() / kBlock);
    for (std::size_t b = 0; b < out.size(); ++b) {
        double sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            sum += x[b * kBlock + i];
        }
        out[b] = sum / kBlock;
    }
    return out;
}

// Normalised cross-correlation of `signal` against `capture` at `lag`; also
// the gain.
template <typename T, typename U>
Match at_lag(const std::vector<T> &capture, const std::vector<U> &signal, std::size_t lag,
             double signal_energy) {
    double cs = 0, cc = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double c = capture[lag + i];
        cs += c * signal[i];
        cc += c * c;
    }
    Match m;
    m.lag = static_cast<std::ptrdiff_t>(lag);
    m.correlation = cc > 0 && signal_energy > 0 ? cs / std::sqrt(cc * signal_energy) : 0;
    m.gain = signal_energy > 0 ? cs / signal_energy : 0;
    return m;
}

template <typename T> double energy(const std::vector<T> &x) {
    double e = 0;
    for (auto v : x) {
        e += double{v} * v;
    }
    return e;
}

} // namespace

Match find_signal(const std::vector<float> &capture, const std::vector<float> &signal) {
    if (signal.empty() || capture.size() < signal.size()) {
        return {};
    }
    const auto cap_blocks = block_means(capture);
    const auto sig_blocks = block_means(signal);
    const double sig_block_energy = energy(sig_blocks);
    std::vector<double> coarse;
    for (std::size_t lag = 0; lag + sig_blocks.size() <= cap_blocks.size(); ++lag) {
        coarse.push_back(at_lag(cap_blocks, sig_blocks, lag, sig_block_energy).correlation);
    }
    // Block means see a signal that starts between block edges smeared (by
    // up to half a block), so on a periodic signal another period's block lag
    // can correlate better than the true one: every coarse peak close to the
    // best is refined at full rate, the closest first.
    const double best = *std::max_element(coarse.begin(), coarse.end());
    std::vector<std::size_t> peaks;
    for (std::size_t i = 0; i < coarse.size(); ++i) {
        const bool left = i == 0 || coarse[i] >= coarse[i - 1];
        const bool right = i + 1 == coarse.size() || coarse[i] >= coarse[i + 1];
        if (left && right && coarse[i] >= best - kCoarseSlack) {
            peaks.push_back(i);
        }
    }
    std::sort(peaks.begin(), peaks.end(),
              [&](std::size_t a, std::size_t b) { return coarse[a] > coarse[b]; });
    peaks.resize(std::min(peaks.size(), kMaxPeaks));

    const double sig_energy = energy(signal);
    const std::size_t last = capture.size() - signal.size();
    Match result;
    result.correlation = -2;
    for (const std::size_t peak : peaks) {
        const std::size_t from = peak * kBlock >= kBlock ? peak * kBlock - kBlock : 0;
        const std::size_t to = std::min(last, peak * kBlock + kBlock);
        for (std::size_t lag = from; lag <= to; ++lag) {
            const Match m = at_lag(capture, signal, lag, sig_energy);
            if (m.correlation > result.correlation) {
                result = m;
            }
        }
    }
    return result.correlation > -2 ? result : Match{};
}

namespace {

// Whether `capture` from `at` holds signal[from, from + n).
bool holds(const std::vector<float> &capture, const std::vector<float> &signal, std::size_t from,
           std::size_t n, std::ptrdiff_t at) {
    if (at < 0 || static_cast<std::size_t>(at) + n > capture.size()) {
        return false;
    }
    double cs = 0, ss = 0, cc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = capture[static_cast<std::size_t>(at) + i], s = signal[from + i];
        cs += c * s;
        ss += s * s;
        cc += c * c;
    }
    return ss > 0 && cc > 0 && cs / std::sqrt(ss * cc) >= 0.999 && std::abs(cs / ss - 1.0) <= 0.01;
}

} // namespace

std::size_t damaged_samples(const std::vector<float> &capture, const std::vector<float> &signal,
                            std::ptrdiff_t lag, std::ptrdiff_t drift, std::size_t enough) {
    std::size_t damaged = 0;
    bool placed = false; // `lag` is only a first guess until a chunk is found
    for (std::size_t from = 0; from < signal.size() && damaged <= enough; from += kMatchChunk) {
        const std::size_t n = std::min(kMatchChunk, signal.size() - from);
        const auto at = lag + static_cast<std::ptrdiff_t>(from);
        if (holds(capture, signal, from, n, at)) {
            placed = true;
            continue;
        }
        // The nearest lag that holds it: further on, the capture holds
        // something else before it (counted); further back, part of the
        // signal is gone (the chunks that hold it count as missing).
        std::ptrdiff_t found = 0;
        for (std::ptrdiff_t d = 1; d <= drift && found == 0; ++d) {
            found = holds(capture, signal, from, n, at - d)   ? -d
                    : holds(capture, signal, from, n, at + d) ? d
                                                              : 0;
        }
        if (found == 0) {
            damaged += n;
            continue;
        }
        damaged += placed && found > 0 ? static_cast<std::size_t>(found) : 0;
        lag += found;
        placed = true;
    }
    return damaged;
}

} // namespace drel::tools
