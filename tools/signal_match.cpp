#include "signal_match.h"

#include <algorithm>
#include <cmath>

namespace drel::tools {
namespace {

constexpr std::size_t kBlock = 8;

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
    std::size_t coarse = 0;
    double best = -2;
    for (std::size_t lag = 0; lag + sig_blocks.size() <= cap_blocks.size(); ++lag) {
        const double c = at_lag(cap_blocks, sig_blocks, lag, sig_block_energy).correlation;
        if (c > best) {
            best = c;
            coarse = lag;
        }
    }
    const double sig_energy = energy(signal);
    const std::size_t last = capture.size() - signal.size();
    const std::size_t from = coarse * kBlock >= kBlock ? coarse * kBlock - kBlock : 0;
    const std::size_t to = std::min(last, coarse * kBlock + kBlock);
    Match result;
    result.correlation = -2;
    for (std::size_t lag = from; lag <= to; ++lag) {
        const Match m = at_lag(capture, signal, lag, sig_energy);
        if (m.correlation > result.correlation) {
            result = m;
        }
    }
    return result.correlation > -2 ? result : Match{};
}

} // namespace drel::tools
