#include "setup/wasapi/capture_loop.h"

#include "interface/running_fault.h"

#include <algorithm>

namespace drel::wasapi {

namespace {

// Returned when an endpoint cannot deliver the capture's rate: the engine
// would not convert, and its own format runs at another rate.
constexpr OSStatus kWrongRate = static_cast<OSStatus>(0x88890008); // AUDCLNT_E_UNSUPPORTED_FORMAT
constexpr const char *kWrongRateCall = "IAudioClient::Initialize";

// No endpoint to record for now, which a capture rides out with silence:
// there is no output device, it was unplugged or disabled, an exclusive-mode
// application holds it, the audio service is restarting, or it cannot
// deliver the capture's rate. Anything else (a refusal, no memory) fails.
bool endpoint_unavailable(OSStatus status) {
    switch (static_cast<std::uint32_t>(status)) {
    case 0x80070490: // E_NOTFOUND: no default render endpoint
    case 0x88890004: // AUDCLNT_E_DEVICE_INVALIDATED
    case 0x8889000A: // AUDCLNT_E_DEVICE_IN_USE: held in exclusive mode
    case 0x88890010: // AUDCLNT_E_SERVICE_NOT_RUNNING
    case 0x88890008: // AUDCLNT_E_UNSUPPORTED_FORMAT, kWrongRate
        return true;
    default: return false;
    }
}

} // namespace

CaptureLoop::CaptureLoop(Endpoint &endpoint, const Delivery &delivery)
    : endpoint_(endpoint), delivery_(delivery), clock_(delivery.rate, kFillMargin),
      zeros_(kChunkFrames, 0.0f) {}

OSStatus CaptureLoop::open_endpoint(const char **failed_call) {
    StreamFormat format;
    *failed_call = "";
    OSStatus status = endpoint_.open(delivery_.rate, &format, failed_call);
    if (status == 0 && (format.rate != delivery_.rate || format.channels == 0)) {
        endpoint_.close();
        status = kWrongRate;
        *failed_call = kWrongRateCall;
    }
    if (status != 0) {
        return status;
    }
    format_ = format;
    // Sized here, on the capture thread, never inside a delivery.
    converted_.resize(static_cast<std::size_t>(kChunkFrames) * format.channels);
    open_ = true;
    retry_ms_ = kRetryFirstMs;
    // Whether this endpoint sends packets through silence is learnt anew.
    streams_through_silence_ = false;
    clock_.set_margin(kFillMargin);
    return 0;
}

OSStatus CaptureLoop::open_first() {
    const char *call = nullptr;
    const OSStatus status = open_endpoint(&call);
    if (status != 0 && !endpoint_unavailable(status)) {
        return status;
    }
    clock_.start(endpoint_.now());
    report(call, status);
    if (status != 0) {
        // Silence until an endpoint can be recorded, tried as after a loss.
        retry_at_ = endpoint_.now() + retry_ms_ / 1000.0;
        retry_ms_ = std::min(retry_ms_ * 2, kRetryMaxMs);
    }
    return 0;
}

void CaptureLoop::report(const char *call, OSStatus status) {
    if (delivery_.faults != nullptr) {
        report_running_fault(delivery_.faults, call, status);
    }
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
                switch_at_ = endpoint_.now() + kSettle;
            } else {
                retry_at_ = endpoint_.now(); // a new endpoint: no backing off
                retry_ms_ = kRetryFirstMs;
            }
        }
        if (open_) {
            drain(); // what the old endpoint still holds comes first
        }
        if (switch_at_ >= 0 && endpoint_.now() >= switch_at_) {
            switch_at_ = -1;
            if (open_ && !endpoint_.records_default()) {
                lost_endpoint();
            }
        }
        if (!open_ && endpoint_.now() >= retry_at_) {
            // Whatever keeps the endpoint from opening keeps the capture
            // silent, until an open succeeds.
            const char *call = nullptr;
            const OSStatus status = open_endpoint(&call);
            report(call, status);
            if (status != 0) {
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
    report(nullptr, 0); // a fault under way ends with the capture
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
        const bool after_fill = clock_.filling();
        const TimeKeeper::Plan plan =
            clock_.on_packet(packet.time, packet.frames, packet.continuous);
        learn_pauses(packet, after_fill || plan.zeros > 0);
        deliver_zeros(plan.zeros);
        deliver(packet, plan.skip);
        endpoint_.release(packet.frames);
    }
}

// `after_pause`: silence stood in for time before this packet (filled while
// waiting, or owed when it came).
void CaptureLoop::learn_pauses(const Packet &packet, bool after_pause) {
    bool through = streams_through_silence_;
    if (packet.silent || packet.data == nullptr) {
        through = true;
    } else if (!through) {
        const std::size_t bytes =
            bytes_per_sample(format_.encoding) * format_.channels * packet.frames;
        through =
            std::all_of(packet.data, packet.data + bytes, [](unsigned char b) { return b == 0; });
    } else if (after_pause && !packet.continuous) {
        through = false;
    }
    if (through != streams_through_silence_) {
        streams_through_silence_ = through;
        clock_.set_margin(through ? kStallMargin : kFillMargin);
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
    AudioBufferList no_output{}; // loopback has no output streams
    delivery_.proc(delivery_.device, &now, &list, &now, &no_output, &now, delivery_.client);
}

} // namespace drel::wasapi
