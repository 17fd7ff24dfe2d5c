#include "setup/wasapi/capture_loop.h"

#include <algorithm>

namespace drel::wasapi {

// Returned when an endpoint cannot deliver the capture's rate.
constexpr OSStatus kWrongRate = static_cast<OSStatus>(0x88890008); // AUDCLNT_E_UNSUPPORTED_FORMAT

CaptureLoop::CaptureLoop(Endpoint &endpoint, const Delivery &delivery)
    : endpoint_(endpoint), delivery_(delivery), clock_(delivery.rate, kFillMargin),
      zeros_(kChunkFrames, 0.0f) {}

OSStatus CaptureLoop::open_endpoint() {
    StreamFormat format;
    OSStatus status = endpoint_.open(delivery_.rate, &format);
    if (status == 0 && (format.rate != delivery_.rate || format.channels == 0)) {
        endpoint_.close();
        status = kWrongRate;
    }
    if (status != 0) {
        return status;
    }
    format_ = format;
    // Sized here, on the capture thread, never inside a delivery.
    converted_.resize(static_cast<std::size_t>(kChunkFrames) * format.channels);
    open_ = true;
    retry_ms_ = kRetryFirstMs;
    return 0;
}

OSStatus CaptureLoop::open_first() {
    const OSStatus status = open_endpoint();
    if (status == 0) {
        clock_.start(endpoint_.now());
    }
    return status;
}

void CaptureLoop::lost_endpoint() {
    endpoint_.close();
    open_ = false;
    retry_at_ = endpoint_.now(); // the new default at once, then backing off
}

void CaptureLoop::run() {
    for (;;) {
        const Wake wake = endpoint_.wait(kPollMs);
        if (wake == Wake::Stop) {
            break;
        }
        if (wake == Wake::DefaultChanged) {
            if (open_) {
                drain(); // what the old endpoint still holds comes first
                lost_endpoint();
            } else {
                retry_at_ = endpoint_.now(); // a new endpoint: no backing off
                retry_ms_ = kRetryFirstMs;
            }
        }
        if (open_) {
            drain();
        }
        if (!open_ && endpoint_.now() >= retry_at_) {
            if (open_endpoint() != 0) {
                retry_at_ = endpoint_.now() + retry_ms_ / 1000.0;
                retry_ms_ = std::min(retry_ms_ * 2, kRetryMaxMs);
            }
        }
        deliver_zeros(clock_.on_idle(endpoint_.now()));
    }
    if (open_) {
        endpoint_.close();
        open_ = false;
    }
}

void CaptureLoop::drain() {
    for (;;) {
        Packet packet;
        if (endpoint_.next(&packet) != 0) {
            lost_endpoint();
            return;
        }
        if (packet.frames == 0) {
            return;
        }
        const SilenceClock::Plan plan =
            clock_.on_packet(packet.time, packet.frames, packet.continuous);
        deliver_zeros(plan.zeros);
        deliver(packet, plan.skip);
        endpoint_.release(packet.frames);
    }
}

void CaptureLoop::deliver(const Packet &packet, std::uint32_t skip) {
    const std::uint32_t channels = format_.channels;
    if (packet.silent || packet.data == nullptr) {
        deliver_zeros(packet.frames - skip);
        return;
    }
    const std::size_t frame_bytes = bytes_per_sample(format_.encoding) * channels;
    for (std::uint32_t at = skip; at < packet.frames;) {
        const std::uint32_t n = std::min(packet.frames - at, kChunkFrames);
        const unsigned char *in = packet.data + at * frame_bytes;
        if (format_.encoding == SampleEncoding::Float32) {
            call(in, n, channels); // the engine's own buffer, no copy
        } else {
            to_float(format_.encoding, in, static_cast<std::size_t>(n) * channels,
                     converted_.data());
            call(converted_.data(), n, channels);
        }
        at += n;
    }
}

void CaptureLoop::deliver_zeros(std::uint64_t frames) {
    while (frames > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kChunkFrames));
        call(zeros_.data(), n, 1);
        frames -= n;
    }
}

void CaptureLoop::call(const void *data, std::uint32_t frames, std::uint32_t channels) {
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize = frames * channels * static_cast<UInt32>(sizeof(float));
    list.mBuffers[0].mData = const_cast<void *>(data);
    AudioTimeStamp now{};
    delivery_.proc(delivery_.device, &now, &list, &now, nullptr, &now, delivery_.client);
}

} // namespace drel::wasapi
