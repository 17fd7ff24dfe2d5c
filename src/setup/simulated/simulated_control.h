// Control surface of the simulated audio system, for tests: what the
// platform offers, faults to inject, the log of calls, and what is still held.
//
// The simulated system models the system object with a default system output
// device and a default output device (each present or not, with a UID that
// may be empty or null), process taps with a format rate, aggregate devices
// made from the received description, IO callback registrations, and start
// and stop with an IO thread that calls the callback at the device rate with
// a chosen buffer layout and signal; and property listeners: device watches
// whose handler runs on a thread of each watch's own when the devices change.
#pragma once

#include "setup/platform.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drel::sim {

// Every operation of the seam, for faults and the log.
enum class Op {
    OsCheck,
    MakeTapDescription,
    CreateTap,
    DestroyTap,
    CreateAggregate,
    DestroyAggregate,
    CreateIoProc,
    DestroyIoProc,
    Start,
    Stop,
    ReadSystemOutput,
    ReadDefaultOutput,
    ReadUid,
    ReadTapFormat,
    ReadNominalRate,
    ReadInputStreams,
    OpenWatch,
    WatchDevice,
    CloseWatch,
};

// The platform's name of an operation, as the call log writes it.
const char *op_name(Op op);

// How an operation fails. A non-zero status fails with that status; status 0
// with no_object reports success but hands back no object (id 0, null
// registration, null string). With write_junk the call also writes plausible
// values into its outputs before failing, as real platforms may: kJunkId for
// a created id, the system output device for a device read, kJunkUid, and
// kJunkRate. MakeTapDescription and OsCheck only fail, with whatever fault.
// `times` failures, then success again (-1: for ever).
struct Fault {
    OSStatus status = 0;
    bool no_object = false;
    int times = -1;
    bool write_junk = false;
};

inline constexpr AudioObjectID kJunkId = 7777;
inline constexpr const char *kJunkUid = "junk-uid";
inline constexpr Float64 kJunkRate = 44100.0;

enum class Layout { Mono, Interleaved, Planar };

// What the IO thread delivers each cycle.
struct Stream {
    Layout layout = Layout::Interleaved;
    unsigned channels = 2;           // interleaved channels, or planar buffers
    unsigned frames_per_cycle = 480; // 10 ms at 48 kHz
    // Sample of a channel at a frame; the default counts frames (every
    // channel equal, so the mono mix is the frame number).
    std::function<float(std::uint64_t frame, unsigned channel)> signal;
};

struct OutputDevice {
    bool present = true;
    std::optional<std::string> uid; // nullopt: the UID read yields a null string
    // Input streams (a headset's microphone). An aggregate device that holds
    // this device as a sub-device delivers one mono buffer of
    // kMicrophoneSample per input stream, ahead of the tap's buffers, as the
    // platform does.
    unsigned input_streams = 0;
};

inline constexpr float kMicrophoneSample = -0.5f;

// The ids the two default-device reads hand out.
inline constexpr AudioObjectID kSystemOutputId = 40;
inline constexpr AudioObjectID kDefaultOutputId = 41;

struct Config {
    bool os_supported = true;
    OutputDevice system_output{true, std::string("sim-system-output")};
    // The default output is the system output device, as on most systems:
    // the same UID under the other default's id.
    OutputDevice default_output{true, std::string("sim-system-output")};
    std::optional<Float64> tap_rate = 48000.0;     // nullopt: the format read fails
    std::optional<Float64> nominal_rate = 48000.0; // nullopt: the rate read fails
    Stream stream;
};

// Forgets every object, fault and log entry and takes a new configuration.
void reset(Config config = {});
// Queues a fault for later calls of `op`; faults of one operation apply in
// the order they were queued.
void fail(Op op, Fault fault);

// The calls made so far, by platform name, in order.
std::vector<std::string> calls();
void clear_calls();

// Every aggregate-device description received (refused ones included), and
// every tap description made, in order.
std::vector<platform::AggregateDescription> aggregate_requests();
std::vector<platform::TapDescription> tap_requests();
// The description of a live aggregate device.
std::optional<platform::AggregateDescription> aggregate(AudioObjectID device);

// Objects and temporaries still held, and calls that broke the contract
// (unknown or already destroyed ids, wrong order); empty when all is well.
std::vector<std::string> problems();
// Number of live objects of any kind.
std::size_t live_objects();

// Runs one IO cycle of the device's registrations on the calling thread.
// Returns false when the device has no registration.
bool run_cycle(AudioObjectID device);
// IO cycles delivered so far by IO threads.
std::uint64_t cycles_delivered();

// --- device changes ------------------------------------------------------------

// Changes the devices (the two defaults, their presence and UIDs, the rates)
// as a user or the system would, and notifies the open device watches as the
// platform does: a default-device change to every watch when a default device
// changed; a watched-device change to the watches of a device that went away,
// and to every watch of a device when the rates changed. IO threads already
// running keep their pace.
void change_devices(const std::function<void(Config &)> &edit);
// Notifies every open watch of these changes without changing anything, as
// the platform may.
void notify_watches(unsigned changes);
// While held, watches gather notifications without calling their handlers:
// what the platform reports while the listener's queue is busy.
void hold_notifications(bool held);
// Waits until every open watch has handled what it was told.
void wait_for_watches();
// The device each open watch watches (0: none), in order of opening.
std::vector<AudioObjectID> watched_devices();
// Handler calls made so far.
std::uint64_t watch_calls();

} // namespace drel::sim
