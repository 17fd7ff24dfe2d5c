/*
 * Plays a mono signal into a sink and records from a monitor, each through libpulse's blocking
 * simple API on a thread of its own. Both threads start in the constructor and use the object
 * through `this`, so both destructors join. Player ends by itself once the signal has drained,
 * while Witness appends to `samples` until stop(); no lock guards that vector, so read it after
 * stop() returns.
 */
#include "signals.h"

#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <utility>

namespace drel::test {

// The thread may run before the constructor returns, so thread_ has to be declared after the
// members that run() reads.
Player::Player(std::vector<float> signal, int rate, std::string sink)
    : signal_(std::move(signal)), rate_(rate), sink_(std::move(sink)), thread_([this] { run(); }) {}

Player::~Player() {
    join();
}

void Player::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Player::run() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate_), 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    const bool slowed = std::getenv("DREL_TEST_TIME_SCALE") != nullptr;
    // Bytes of the whole signal in stereo: 48000 samples make 384000. With prebuf this large,
    // playback waits until everything is written, so a slow writer cannot cause a gap. Otherwise
    // the target is 250 ms, 96000 bytes at 48 kHz.
    const auto whole = static_cast<std::uint32_t>(2 * signal_.size() * sizeof(float));
    attr.tlength = slowed ? whole : static_cast<std::uint32_t>(pa_usec_to_bytes(250'000, &format));
    attr.prebuf = slowed ? whole : static_cast<std::uint32_t>(-1);
    attr.maxlength = slowed ? whole : attr.maxlength;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple *s = pa_simple_new(nullptr, "drel-test-player", PA_STREAM_PLAYBACK,
                                 sink_.empty() ? nullptr : sink_.c_str(), "test signal", &format,
                                 nullptr, &attr, &error);
    if (s == nullptr) {
        // Set on failure too, so that nobody waits forever for a player that never opened its
        // stream.
        finished_ = true;
        return;
    }
    constexpr std::size_t kChunk = 480;
    std::vector<float> stereo(2 * kChunk);
    bool ok = true;
    for (std::size_t at = 0; ok && at < signal_.size(); at += kChunk) {
        // The last chunk may be short: 1000 samples go out as 480, 480 and 40.
        const std::size_t n = std::min(kChunk, signal_.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            stereo[2 * i] = stereo[2 * i + 1] = signal_[at + i];
        }
        if (at == 0) {
            // Taken before the write, which can block.
            first_write_ = Clock::now();
        }
        ok = pa_simple_write(s, stereo.data(), 2 * n * sizeof(float), &error) == 0;
    }
    if (ok) {
        // Freeing the stream without draining would cut off what is still buffered.
        ok = pa_simple_drain(s, &error) == 0;
    }
    pa_simple_free(s);
    // Stored before finished_, so the result is in place when the end is announced.
    ok_ = ok;
    finished_ = true;
}

Witness::Witness(std::string monitor, int rate)
    : monitor_(std::move(monitor)), rate_(rate), thread_([this] { run(); }) {}

Witness::~Witness() {
    stop();
}

void Witness::stop() {
    // Must precede the join, or the reading loop would go on and the join would not return.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Witness::run() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate_), 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // The capture's own fragment, so as not to change the server's cycle.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &format));
    int error = 0;
    pa_simple *s = pa_simple_new(nullptr, "drel-test-witness", PA_STREAM_RECORD, monitor_.c_str(),
                                 "witness", &format, nullptr, &attr, &error);
    if (s == nullptr) {
        return;
    }
    // A monitor delivers while it runs (zeros when nothing plays), so a read
    // never waits long past a stop.
    std::vector<float> block(static_cast<std::size_t>(rate_ / 100));
    while (!stop_ && pa_simple_read(s, block.data(), block.size() * sizeof(float), &error) == 0) {
        samples.insert(samples.end(), block.begin(), block.end());
    }
    pa_simple_free(s);
}

} // namespace drel::test
