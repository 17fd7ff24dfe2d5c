// The capture thread's work, below COM: open the default render endpoint's
// loopback stream, hand each packet to the IO callback, fill silence where
// the endpoint sends nothing, and move to the new default endpoint when it
// changes or the current one goes away. The Windows side (endpoint.cpp)
// implements `Endpoint`; tests drive the loop with a scripted one.
#pragma once

#include "samples/time_keeper.h"
#include "setup/platform_types.h"
#include "setup/wasapi/sample_convert.h"

#include <cstdint>
#include <vector>

struct drel_context;

namespace drel::wasapi {

// The stream an open endpoint delivers.
struct StreamFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    SampleEncoding encoding = SampleEncoding::Float32;
};

struct Packet {
    const unsigned char *data = nullptr; // interleaved frames
    std::uint32_t frames = 0;
    bool silent = false;     // the data is to be read as zeros, whatever it holds
    bool continuous = false; // follows the previous packet of this stream, no gap
    double time = 0;         // capture time of the first frame, on now()'s clock
};

enum class Wake { Packet, DefaultChanged, Stop, Timeout };

class Endpoint {
  public:
    virtual ~Endpoint() = default;
    // Opens loopback capture of the current default render endpoint, asking
    // for `rate`; fills in what it delivers. 0, or a failure status with
    // `*failed_call` naming the call that failed (static text).
    virtual OSStatus open(std::uint32_t rate, StreamFormat *format, const char **failed_call) = 0;
    virtual void close() = 0;
    // Waits for a packet, a change of the default endpoint, the stop request
    // or the timeout, whichever comes first.
    virtual Wake wait(std::uint32_t timeout_ms) = 0;
    // The next packet, or frames == 0 when none is ready. A failure status
    // means this endpoint is gone (unplugged, disabled, its service
    // restarted); the loop then opens the new default one.
    virtual OSStatus next(Packet *packet) = 0;
    virtual void release(std::uint32_t frames) = 0;
    // Whether the open stream records what is now the default endpoint.
    virtual bool records_default() = 0;
    // Seconds on a monotonic clock.
    virtual double now() = 0;
};

// Where samples go: the registration's callback, at the capture's rate.
struct Delivery {
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioObjectID device = 0;
    std::uint32_t rate = 0;
    // Where the loop says why it delivers only silence while it cannot
    // record (interface/running_fault.h); null: nowhere.
    drel_context *faults = nullptr;
};

class CaptureLoop {
  public:
    // How often the loop looks (the Windows stream is polled: see
    // endpoint.cpp), and how far behind real time the silence fill stays:
    // packets later than that cost the audio the fill stood in for. The margin is also how long the
    // reference waits when playback stops, and the silence it owes at once when playback resumes;
    // five device periods of 10 ms keep both short.
    static constexpr std::uint32_t kPollMs = 10;
    static constexpr double kFillMargin = 0.05;
    // The margin once the endpoint has sent a silent packet (Wine sends them
    // whenever nothing plays; Windows while any application keeps a stream
    // running, even one playing silence): from then on a pause in packets is
    // more likely the machine stalling than playback stopping, and a stall
    // shorter than this costs no audio. The price: when playback does stop
    // after silent packets, the reference waits this long before silence
    // flows. The margin drops back once a pause proves to be real silence
    // (silence stood in for it and the packet after it does not follow on).
    static constexpr double kStallMargin = 0.25;
    // A change of the default endpoint is followed once the notifications
    // have been quiet this long (plugging in a headset may name several
    // defaults in a row), and not at all when it names the one recorded.
    static constexpr double kSettle = 0.03;
    static constexpr std::uint32_t kRetryFirstMs = 50;
    static constexpr std::uint32_t kRetryMaxMs = 500;
    // Frames handed to the callback at most per call.
    static constexpr std::uint32_t kChunkFrames = 512;

    CaptureLoop(Endpoint &endpoint, const Delivery &delivery);

    // The first open, whose status the start reports: 0 also when there is
    // no endpoint to record for now (none, or one held in exclusive mode);
    // the loop then delivers silence until there is.
    OSStatus open_first();
    // Runs until the endpoint's wait says Stop.
    void run();

  private:
    OSStatus open_endpoint(const char **failed_call);
    void report(const char *call, OSStatus status);
    void drain();
    void lost_endpoint();
    void deliver(const Packet &packet, std::uint32_t skip);
    void learn_pauses(const Packet &packet, bool after_pause);
    void deliver_zeros(std::uint64_t frames);
    void call(const void *data, std::uint32_t frames, std::uint32_t channels);

    Endpoint &endpoint_;
    Delivery delivery_;
    TimeKeeper clock_;
    StreamFormat format_;
    bool open_ = false;
    bool streams_through_silence_ = false;
    double retry_at_ = 0;
    double switch_at_ = -1; // when to follow a changed default; < 0: none pending
    std::uint32_t retry_ms_ = kRetryFirstMs;
    std::vector<float> zeros_;     // kChunkFrames mono frames of silence
    std::vector<float> converted_; // kChunkFrames frames of the open format
};

} // namespace drel::wasapi
