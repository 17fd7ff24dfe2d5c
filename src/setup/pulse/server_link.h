// One connection to a PulseAudio-protocol server, run by a thread of its own,
// and the capture that records through it.
//
// The thread owns every libpulse object (a plain pa_mainloop, the context, the
// record stream) and is the only one that touches them. Callers hand it
// commands and wait for the answer on a condition variable of their own with a
// deadline, so a silent server, a frozen one, or a libpulse thread stuck
// inside the library can never hold a caller past its deadline; nothing is
// locked across handles while waiting.
//
// The link keeps itself connected: when the server goes away it reconnects in
// the background with a bounded back-off, and a started capture resumes on the
// then default sink's monitor. A capture also follows the default sink, tells
// sinks apart by their index (a sink removed and loaded again under the same
// name is a new sink), and records again when its stream fails for any reason
// but our own stop. It always records at the rate fixed at create; the server
// resamples when a sink runs at another.
#pragma once

#include "setup/platform_types.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace drel::pulse {

using Clock = std::chrono::steady_clock;

// The bound on one call of the library, whatever it waits for.
inline constexpr auto kCallTimeout = std::chrono::seconds(3);

// Statuses: 0, or a server error e as 'pa' << 16 | e; a refused access is the
// platform's 'nope'.
OSStatus status_of(int pa_error);
OSStatus timeout_status();
// The server's own words for a status made by status_of; null for others.
const char *status_text(OSStatus status);

// A sink as the server describes it.
struct SinkInfo {
    std::string name;
    std::uint32_t index = 0xFFFFFFFFu; // the server's identity of this sink
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};

// Where a capture's audio goes.
struct Delivery {
    AudioDeviceIOProc proc = nullptr;
    void *client = nullptr;
    AudioObjectID device = 0;
    std::uint32_t rate = 0; // what the stream records at
};

class ServerLink {
  public:
    // Connects and describes the default sink, by the deadline. On failure
    // returns null and the status; nothing is left behind.
    static std::shared_ptr<ServerLink> open(const std::string &client_name,
                                            Clock::time_point deadline, OSStatus *status,
                                            SinkInfo *default_sink);

    // Describes a sink by name.
    OSStatus describe(const std::string &sink, Clock::time_point deadline, SinkInfo *out);

    // Records the default sink's monitor into `delivery`; returns once the
    // stream runs, or fails by the deadline.
    OSStatus start(const Delivery &delivery, Clock::time_point deadline);

    // Once this returns, delivery is over and will not resume before the next
    // start, whatever state the connection's thread is in.
    void stop(Clock::time_point deadline);

    // Ends the connection's thread: joined if it ends by the deadline, else
    // left to end on its own (a thread stuck inside libpulse must not hold
    // the host).
    void close(Clock::time_point deadline);

    ~ServerLink();
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    class Worker;
    explicit ServerLink(std::shared_ptr<Worker> worker);

  private:
    // Shared with the thread, which may outlive this object when stuck.
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

} // namespace drel::pulse
