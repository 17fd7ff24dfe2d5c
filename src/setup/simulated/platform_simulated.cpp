// The simulated audio system: an in-process stand-in for the platform, with
// fault injection, a call log and leak accounting, for tests.
#include "setup/platform.h"
#include "setup/simulated/simulated_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace drel::platform {
// Keeps the tests' whole audio system in one State behind one mutex: platform calls look objects
// up by id in its maps, and the control functions edit or read the same maps. A platform call
// first passes through enter, which logs it and may hand back a queued fault, then acts on the
// maps. Started registrations and open watches each have a thread of their own; the IO thread
// works from copies taken at its start, while the watch thread waits on the shared condition
// variable. A test normally calls reset with a configuration, queues faults, drives the code under
// test, then asks problems what was misused or is still held.
struct NativeTapDescription {
    TapDescription description;
};

// A watch's handler runs on the watch's own thread, like a serial queue.
// Every field but the thread is guarded by the state's mutex.
struct DeviceWatch {
    // Handler and client are set before the thread starts and stay fixed, so the thread can use
    // them with the mutex released.
    DeviceChangeHandler handler;
    void *client;
    AudioObjectID device = 0;
    // Changes are bits combined with OR, so several that arrive before the thread wakes become one
    // handler call.
    unsigned pending = 0; // changes not yet handed to the handler
    bool busy = false;    // the handler runs
    bool closed = false;
    std::thread thread;
};
} // namespace drel::platform

namespace drel::sim {
namespace {

constexpr OSStatus kBadObject = 0x216F626A; // '!obj'

// One IO thread per started registration.
struct IoThread {
    // The owner sets this with release order and io_loop reads it with acquire order; it is atomic
    // because the IO thread never takes the state's mutex.
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Registration {
    AudioObjectID device;
    AudioDeviceIOProc proc;
    void *client;
    // Being move-only, this makes Registration move-only too, so code that wants a copy builds one
    // by hand with a null io.
    std::unique_ptr<IoThread> io; // set while started
};

struct State {
    std::mutex mutex;
    Config config;
    // Faults for one operation wait in order: the front one applies until its count is used up,
    // then the next takes over.
    std::map<Op, std::deque<Fault>> faults;
    std::vector<std::string> log;
    std::vector<std::string> misuse;
    std::vector<platform::AggregateDescription> aggregate_requests;
    std::vector<platform::TapDescription> tap_requests;
    // These raw pointers are owned here: release_tap_description or reset deletes them. The set
    // also tells a live pointer from an unknown one without reading through it.
    std::set<platform::NativeTapDescription *> tap_descriptions;
    std::map<AudioObjectID, platform::TapDescription> taps;
    std::map<AudioObjectID, platform::AggregateDescription> aggregates;
    std::map<std::uintptr_t, Registration> registrations;
    // Taps and aggregate devices draw from this one counter, so an id names one object at most: a
    // tap created first gets 100 and an aggregate device after it 101. A reset leaves the counter
    // alone, so ids from before it do not match later objects.
    AudioObjectID next_id = 100;
    std::uintptr_t next_registration = 0x5000;
    int pools_open = 0;
    std::vector<platform::DeviceWatch *> watches; // open ones, in order of opening
    // Shared by the watch threads and wait_for_watches, so it must be signalled with notify_all;
    // waking a single waiter could pick one whose condition is still false.
    std::condition_variable watch_cv;             // a watch's state changed
    bool notifications_held = false;
    std::uint64_t watch_calls = 0;
};

State &state() {
    static State s;
    return s;
}

// Kept outside State and atomic so that IO threads can count without the mutex, which a thread
// joining them may hold.
std::atomic<std::uint64_t> g_cycles{0};

// Logs the call and says how it goes: nullopt to proceed normally, or the
// fault to apply. Caller holds the mutex.
std::optional<Fault> enter(State &s, Op op) {
    // Logged before the fault is looked up, so a call that is made to fail still shows in the log.
    s.log.emplace_back(op_name(op));
    auto it = s.faults.find(op);
    if (it == s.faults.end() || it->second.empty()) {
        return std::nullopt;
    }
    Fault &front = it->second.front();
    // Copied before the count goes down, since pop_front destroys the original. With times = 2,
    // the first call leaves 1, the second leaves 0 and removes the entry, and the third proceeds
    // normally. A negative count is never lowered, so that fault stays until reset and hides those
    // queued behind it.
    const Fault f = front;
    if (front.times > 0 && --front.times == 0) {
        it->second.pop_front();
    }
    return f;
}

std::uintptr_t key(AudioDeviceIOProcID id) {
    return reinterpret_cast<std::uintptr_t>(id);
}

// The rate the IO thread paces itself by: the nominal rate where it is sane.
Float64 device_rate(const State &s) {
    // An unset rate, 0 or NaN all end at 48000, as NaN fails both comparisons. This keeps the
    // cycle period finite and positive; read_nominal_sample_rate still reports the configured
    // value unchanged.
    const Float64 rate = s.config.nominal_rate.value_or(48000.0);
    return rate >= 8000.0 && rate <= 1e6 ? rate : 48000.0;
}

// The buffer list one cycle delivers, built from the stream settings.
// The tap's buffers follow `microphones` mono buffers of sub-device input.
class CycleBuffers {
  public:
    CycleBuffers(const Stream &stream, unsigned microphones)
        : stream_(stream), microphones_(microphones) {
        // Planar gives each channel a buffer, other layouts use a single one. With 2 microphones
        // and a planar stereo stream there are 2 + 2 = 4 buffers, the tap's at 2 and 3; with 1
        // microphone and interleaved stereo there are 2, the last holding two floats per frame.
        const unsigned tap_buffers = stream.layout == Layout::Planar ? stream.channels : 1;
        const unsigned per_buffer = stream.layout == Layout::Interleaved ? stream.channels : 1;
        const unsigned buffers = microphones + tap_buffers;
        // Microphone buffers get a constant sample once, here, and fill never writes to them, so a
        // consumer that mixes one in by mistake can be told by that value.
        data_.assign(microphones, std::vector<float>(stream.frames_per_cycle, kMicrophoneSample));
        data_.resize(buffers,
                     std::vector<float>(std::size_t{stream.frames_per_cycle} * per_buffer));
        // The list has a variable-length tail, so its room is reckoned by hand. Storage in 64-bit
        // words gives the alignment its pointers need, and the + 1 covers the remainder the
        // division drops.
        words_.assign((sizeof(AudioBufferList) + buffers * sizeof(AudioBuffer)) / 8 + 1, 0);
        list()->mNumberBuffers = buffers;
        for (unsigned k = 0; k < buffers; ++k) {
            const UInt32 channels = k < microphones ? 1 : per_buffer;
            // The list points straight into data_, so neither data_ nor its inner vectors may
            // change size after this.
            list()->mBuffers[k] = AudioBuffer{
                channels, static_cast<UInt32>(data_[k].size() * sizeof(float)), data_[k].data()};
        }
    }

    // Overwrites the tap buffers and returns the same list each time, so the result holds only
    // until the next fill and lives as long as this object.
    const AudioBufferList *fill(std::uint64_t first_frame) {
        const bool planar = stream_.layout == Layout::Planar;
        const unsigned per_buffer = stream_.layout == Layout::Interleaved ? stream_.channels : 1;
        for (unsigned f = 0; f < stream_.frames_per_cycle; ++f) {
            for (unsigned c = 0; c < stream_.channels; ++c) {
                const std::uint64_t frame = first_frame + f;
                // Without a signal function a sample is its own frame number, so a lost or
                // repeated frame shows up in the data. The mask keeps it below 2^24, where a float
                // still holds whole numbers exactly; at 48 kHz the count starts again at 0 after
                // about 349 seconds.
                const float v = stream_.signal ? stream_.signal(frame, c)
                                               : static_cast<float>(frame & 0xFFFFFF);
                if (planar) {
                    data_[microphones_ + c][f] = v;
                } else {
                    data_[microphones_][std::size_t{f} * per_buffer + c] = v;
                }
            }
        }
        return list();
    }

  private:
    AudioBufferList *list() { return reinterpret_cast<AudioBufferList *>(words_.data()); }
    Stream stream_;
    unsigned microphones_;
    std::vector<std::vector<float>> data_;
    std::vector<std::uint64_t> words_;
};

// Calls the registration's callback every cycle period, paced by the clock.
void io_loop(IoThread *io, Registration reg, Stream stream, unsigned microphones, Float64 rate) {
    CycleBuffers buffers(stream, microphones);
    const auto period = std::chrono::duration<double>(stream.frames_per_cycle / rate);
    auto next = std::chrono::steady_clock::now();
    AudioTimeStamp now{};
    AudioBufferList no_output{}; // the aggregate has no output streams
    for (std::uint64_t frame = 0; !io->stop.load(std::memory_order_acquire);
         frame += stream.frames_per_cycle) {
        now.mSampleTime = static_cast<Float64>(frame);
        reg.proc(reg.device, &now, buffers.fill(frame), &now, &no_output, &now, reg.client);
        g_cycles.fetch_add(1, std::memory_order_relaxed);
        // Deadlines are added up from the start time rather than from now, so the callback's own
        // running time does not build up as drift. At 480 frames and 48000 Hz the step is 10 ms;
        // after a slow callback, overdue cycles run back to back until the clock is caught up.
        // Stop is looked at once per cycle, so a join may wait for the rest of a sleep.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
}

// Input streams the aggregate device brings in from its sub-devices.
unsigned microphones_of(const State &s, AudioObjectID device) {
    auto it = s.aggregates.find(device);
    if (it == s.aggregates.end() || !it->second.subdevices) {
        return 0;
    }
    unsigned n = 0;
    for (const auto &sub : *it->second.subdevices) {
        for (const OutputDevice *d : {&s.config.system_output, &s.config.default_output}) {
            if (d->present && d->uid == sub.uid) {
                n += d->input_streams;
                // Stops at the first match so that one device serving as both system and default
                // output counts once: with one input stream and the same uid in both places, n
                // grows by 1, not 2.
                break;
            }
        }
    }
    return n;
}

// Does nothing when the registration is not running. It joins while its callers hold the mutex, so
// a callback in progress must be able to finish without that mutex.
void stop_io(Registration &reg) {
    if (reg.io) {
        reg.io->stop.store(true, std::memory_order_release);
        reg.io->thread.join();
        reg.io.reset();
    }
}

} // namespace

// These strings are what the call log holds, so changing one changes what calls returns.
const char *op_name(Op op) {
    switch (op) {
    case Op::OsCheck: return "OSCheck(14.2)";
    case Op::MakeTapDescription: return "CATapDescription";
    case Op::CreateTap: return "AudioHardwareCreateProcessTap";
    case Op::DestroyTap: return "AudioHardwareDestroyProcessTap";
    case Op::CreateAggregate: return "AudioHardwareCreateAggregateDevice";
    case Op::DestroyAggregate: return "AudioHardwareDestroyAggregateDevice";
    case Op::CreateIoProc: return "AudioDeviceCreateIOProcID";
    case Op::DestroyIoProc: return "AudioDeviceDestroyIOProcID";
    case Op::Start: return "AudioDeviceStart";
    case Op::Stop: return "AudioDeviceStop";
    case Op::ReadSystemOutput: return "AudioObjectGetPropertyData(sOut)";
    case Op::ReadDefaultOutput: return "AudioObjectGetPropertyData(dOut)";
    case Op::ReadUid: return "AudioObjectGetPropertyData(uid )";
    case Op::ReadTapFormat: return "AudioObjectGetPropertyData(tfmt)";
    case Op::ReadNominalRate: return "AudioObjectGetPropertyData(nsrt)";
    case Op::ReadInputStreams: return "AudioObjectGetPropertyDataSize(stm#, input)";
    case Op::OpenWatch: return "AudioObjectAddPropertyListenerBlock(dOut, sOut)";
    case Op::WatchDevice: return "AudioObjectAddPropertyListenerBlock(livn, nsrt)";
    case Op::CloseWatch: return "AudioObjectRemovePropertyListenerBlock";
    }
    return "?";
}

// Declared ahead for reset. It must be called without the mutex, because ending a watch takes it
// and joins a thread that needs it too.
void close_all_watches();

void reset(Config config) {
    // Comes before the lock is taken: a watch thread needs the mutex to see that it is closed, so
    // joining it with the mutex held would never end.
    close_all_watches();
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.notifications_held = false;
    s.watch_calls = 0;
    for (auto &[id, reg] : s.registrations) {
        // IO threads end before the map that holds them is cleared, since destroying a thread
        // object that was not joined terminates the process.
        stop_io(reg);
    }
    for (auto *d : s.tap_descriptions) {
        delete d;
    }
    s.config = std::move(config);
    // Fresh containers, so that a reset gives back every byte the records held.
    s.faults.clear();
    s.log = {};
    s.misuse = {};
    s.aggregate_requests = {};
    s.tap_requests = {};
    s.tap_descriptions.clear();
    s.taps.clear();
    s.aggregates.clear();
    s.registrations.clear(); // move-only entries; a map frees its nodes on clear
    s.pools_open = 0;
    g_cycles = 0;
}

void fail(Op op, Fault fault) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // A count of 0 is dropped because enter lowers only positive counts: once queued, it would act
    // like a negative one and never run out.
    if (fault.times != 0) {
        s.faults[op].push_back(fault);
    }
}

std::vector<std::string> calls() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.log;
}

void clear_calls() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Only the call log is emptied; recorded misuse, requests and queued faults stay.
    s.log.clear();
}

std::vector<platform::AggregateDescription> aggregate_requests() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Includes requests that were then made to fail, as they are recorded before the fault is
    // applied.
    return s.aggregate_requests;
}

std::vector<platform::TapDescription> tap_requests() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Recorded when a description is made, not when a tap is created from it, so one request may
    // lead to no tap.
    return s.tap_requests;
}

std::optional<platform::AggregateDescription> aggregate(AudioObjectID device) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.aggregates.find(device);
    if (it == s.aggregates.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> problems() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Misuse is copied rather than consumed, so asking twice gives the same entries; what is still
    // held is worked out afresh from the maps each time.
    std::vector<std::string> out = s.misuse;
    for (const auto &[id, tap] : s.taps) {
        out.push_back("process tap " + std::to_string(id) + " still held");
    }
    for (const auto &[id, agg] : s.aggregates) {
        out.push_back("aggregate device " + std::to_string(id) + " still held");
    }
    for (const auto &[id, reg] : s.registrations) {
        out.push_back("IO callback registration on device " + std::to_string(reg.device) +
                      (reg.io ? " still held, running" : " still held"));
    }
    if (!s.tap_descriptions.empty()) {
        out.push_back(std::to_string(s.tap_descriptions.size()) +
                      " tap description(s) not released");
    }
    if (s.pools_open != 0) {
        out.push_back("autorelease pool left open");
    }
    if (!s.watches.empty()) {
        out.push_back(std::to_string(s.watches.size()) + " device watch(es) still open");
    }
    return out;
}

std::size_t live_objects() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Open autorelease pools are not counted here; problems reports those.
    return s.taps.size() + s.aggregates.size() + s.registrations.size() +
           s.tap_descriptions.size() + s.watches.size();
}

// Delivers one cycle on the calling thread to the device's registrations, started or not, and
// returns false if it has none. It always begins at frame 0 and does not add to cycles_delivered.
bool run_cycle(AudioObjectID device) {
    State &s = state();
    std::vector<Registration> regs;
    Stream stream;
    unsigned microphones = 0;
    {
        std::lock_guard lock(s.mutex);
        for (auto &[id, reg] : s.registrations) {
            if (reg.device == device) {
                // Callbacks run from these copies after the mutex is released, so they may call
                // back into the platform and even change the registration map.
                regs.push_back(Registration{reg.device, reg.proc, reg.client, nullptr});
            }
        }
        stream = s.config.stream;
        microphones = microphones_of(s, device);
    }
    CycleBuffers buffers(stream, microphones);
    AudioTimeStamp now{};
    AudioBufferList no_output{};
    for (auto &reg : regs) {
        reg.proc(reg.device, &now, buffers.fill(0), &now, &no_output, &now, reg.client);
    }
    return !regs.empty();
}

std::uint64_t cycles_delivered() {
    return g_cycles.load();
}

namespace {

void watch_loop(platform::DeviceWatch *w) {
    State &s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Closing wins over pending changes, which are then dropped, and it works while
        // notifications are held.
        s.watch_cv.wait(lock,
                        [&] { return w->closed || (w->pending != 0 && !s.notifications_held); });
        if (w->closed) {
            return;
        }
        // Takes the collected bits in one go: a default change and a watched-device change made
        // while held arrive as one call with both bits. A change that comes while the handler runs
        // sets pending again and causes another call.
        const unsigned changes = std::exchange(w->pending, 0u);
        // Set before the mutex is released, so wait_for_watches never sees pending at 0 while the
        // handler is still to run.
        w->busy = true;
        ++s.watch_calls;
        lock.unlock(); // the handler calls back into the platform
        w->handler(w->client, changes);
        lock.lock();
        w->busy = false;
        s.watch_cv.notify_all();
    }
}

// Caller holds the mutex.
void notify(State &s, platform::DeviceWatch *w, unsigned changes) {
    w->pending |= changes;
    s.watch_cv.notify_all();
}

// A change in the number of input streams counts as a change of device, even under the same uid.
bool same_device(const OutputDevice &a, const OutputDevice &b) {
    return a.present == b.present && a.uid == b.uid && a.input_streams == b.input_streams;
}

// Stops the watch's thread and frees it; the caller holds no lock.
void finish_watch(platform::DeviceWatch *w) {
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        w->closed = true;
        // Signalled under the mutex together with the flag, so the thread cannot test the flag,
        // miss the signal and then sleep for good.
        s.watch_cv.notify_all();
    }
    // Joined without the mutex, as the thread has to take it again after its handler. The caller
    // must not be that thread, which cannot join itself; close_device_watch checks for this.
    w->thread.join(); // a running handler ends first
    std::lock_guard lock(s.mutex);
    s.watches.erase(std::find(s.watches.begin(), s.watches.end(), w));
    delete w;
}

} // namespace

void close_all_watches() {
    std::vector<platform::DeviceWatch *> open;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        // A copy is walked because finish_watch erases from the original list.
        open = s.watches;
    }
    for (auto *w : open) {
        finish_watch(w);
    }
}

void change_devices(const std::function<void(Config &)> &edit) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    const Config before = s.config;
    // Runs with the mutex held, so the edit must work on the Config it is given and not call
    // functions here that lock.
    edit(s.config);
    const Config &after = s.config;
    const bool defaults = !same_device(before.system_output, after.system_output) ||
                          !same_device(before.default_output, after.default_output);
    const bool rates =
        before.tap_rate != after.tap_rate || before.nominal_rate != after.nominal_rate;
    for (auto *w : s.watches) {
        unsigned changes = defaults ? platform::kDefaultDeviceChanged : 0u;
        // The two ids stand for roles, not for particular devices. Giving a role another uid is
        // therefore a change of defaults only; the watched device is gone only when its role goes
        // from present to absent, and then the watch gets both bits.
        const bool gone = (w->device == kSystemOutputId && before.system_output.present &&
                           !after.system_output.present) ||
                          (w->device == kDefaultOutputId && before.default_output.present &&
                           !after.default_output.present);
        // Device 0 means that nothing is watched, so a rate change is not reported to such a
        // watch. Going from 48000 to 44100 with unchanged devices sends only the watched-device
        // bit, and only to watches that have a device.
        if (w->device != 0 && (gone || rates)) {
            changes |= platform::kWatchedDeviceChanged;
        }
        if (changes != 0) {
            notify(s, w, changes);
        }
    }
}

void notify_watches(unsigned changes) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    for (auto *w : s.watches) {
        // Sends the bits without any change of configuration behind them, so a test can raise a
        // spurious notification.
        notify(s, w, changes);
    }
}

void hold_notifications(bool held) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.notifications_held = held;
    // Wakes the threads on release so that they hand over what was collected meanwhile; while
    // holding begins, the wake-up changes nothing.
    s.watch_cv.notify_all();
}

void wait_for_watches() {
    State &s = state();
    std::unique_lock lock(s.mutex);
    // Returns at once when no watch is open. It must not be called from a handler, whose own watch
    // stays busy, and with notifications held and a change pending it waits until they are
    // released.
    s.watch_cv.wait(lock, [&] {
        return std::all_of(s.watches.begin(), s.watches.end(), [](const platform::DeviceWatch *w) {
            return !w->busy && w->pending == 0;
        });
    });
}

std::vector<AudioObjectID> watched_devices() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    std::vector<AudioObjectID> out;
    for (const auto *w : s.watches) {
        // One entry per open watch in order of opening; 0 stands for a watch with no device.
        out.push_back(w->device);
    }
    return out;
}

std::uint64_t watch_calls() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Counted just before the handler is called, so a call still in progress is included.
    return s.watch_calls;
}

} // namespace drel::sim

// --- the seam ----------------------------------------------------------------

namespace drel::platform {

using sim::Op;
using sim::state;

const char *status_name(OSStatus) {
    return nullptr;
}

bool os_supports_process_taps() {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Any queued fault makes the answer false, whatever its status.
    return !sim::enter(s, Op::OsCheck) && s.config.os_supported;
}

AutoreleaseScope::AutoreleaseScope() : pool_(nullptr) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // The log entry comes before the count: if it throws, the constructor fails, no destructor
    // runs, and the count must not have gone up.
    s.log.emplace_back("autorelease pool push");
    ++s.pools_open;
}

AutoreleaseScope::~AutoreleaseScope() {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Lowered outside the try block so that the count stays balanced even when logging runs out of
    // memory.
    --s.pools_open;
    // Like the platform's pool, closing never fails; only the log may miss it.
    try {
        s.log.emplace_back("autorelease pool pop");
        // Looks at all live descriptions, so one made outside this scope is reported too.
        if (!s.tap_descriptions.empty()) {
            s.misuse.emplace_back(
                "autorelease pool closed before the tap description was released");
        }
    } catch (...) {
    }
}

NativeTapDescription *make_tap_description(const TapDescription &description) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.tap_requests.push_back(description);
    if (sim::enter(s, Op::MakeTapDescription)) {
        return nullptr;
    }
    auto d = std::make_unique<NativeTapDescription>(NativeTapDescription{description});
    // The unique_ptr keeps ownership until the set has the pointer, so a failed insert frees the
    // description. After that the caller holds a borrowed pointer and gives it back through
    // release_tap_description.
    s.tap_descriptions.insert(d.get());
    return d.release();
}

void release_tap_description(NativeTapDescription *description) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    try { // a release never fails; only the log may miss it
        s.log.emplace_back("CATapDescription release");
    } catch (...) {
    }
    // Erased by address alone, so null, an unknown pointer or a second release is recorded without
    // being read or deleted.
    if (s.tap_descriptions.erase(description) == 0) {
        s.misuse.emplace_back("release of an unknown tap description");
        return;
    }
    delete description;
}

OSStatus create_process_tap(NativeTapDescription *description, AudioObjectID *out_tap) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::CreateTap)) {
        // A fault with status 0 and junk gives an apparent success with an id that names nothing,
        // to test whether callers check what they get.
        if (f->write_junk) {
            *out_tap = sim::kJunkId;
        }
        return f->status;
    }
    if (s.tap_descriptions.count(description) == 0) {
        s.misuse.emplace_back("tap created from an unknown description");
        return sim::kBadObject;
    }
    // Made whole before it is kept, so a failure half way keeps nothing.
    auto entry = std::make_pair(s.next_id, description->description);
    // The tap holds its own copy, so the description may be released as soon as this call returns.
    // The counter moves only after the insert, so a failed insert uses up no id.
    s.taps.insert(std::move(entry));
    *out_tap = s.next_id++;
    return 0;
}

OSStatus destroy_process_tap(AudioObjectID tap) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // A fault with status 0 is used up here but the tap is destroyed as usual. With any other
    // status the tap stays in the map and problems goes on reporting it.
    if (auto f = sim::enter(s, Op::DestroyTap); f && f->status != 0) {
        return f->status;
    }
    auto it = s.taps.find(tap);
    if (it == s.taps.end()) {
        s.misuse.push_back("destroy of unknown tap " + std::to_string(tap));
        return sim::kBadObject;
    }
    for (const auto &[id, agg] : s.aggregates) {
        for (const auto &sub : agg.taps) {
            // Matched by uuid, since that is how an aggregate names its taps. The misuse is
            // recorded, once per reference, and the tap is destroyed all the same.
            if (sub.uid == it->second.uuid) {
                s.misuse.push_back("tap destroyed while aggregate device " + std::to_string(id) +
                                   " uses it");
            }
        }
    }
    s.taps.erase(it);
    return 0;
}

OSStatus create_aggregate_device(const AggregateDescription &description,
                                 AudioObjectID *out_device) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.aggregate_requests.push_back(description);
    if (auto f = sim::enter(s, Op::CreateAggregate)) {
        if (f->write_junk) {
            *out_device = sim::kJunkId;
        }
        return f->status;
    }
    auto entry = std::make_pair(s.next_id, description);
    s.aggregates.insert(std::move(entry));
    *out_device = s.next_id++;
    return 0;
}

OSStatus destroy_aggregate_device(AudioObjectID device) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::DestroyAggregate); f && f->status != 0) {
        return f->status;
    }
    // Registrations on the device are left in their map, running or not, so they can still be
    // stopped and destroyed afterwards.
    if (s.aggregates.erase(device) == 0) {
        s.misuse.push_back("destroy of unknown aggregate device " + std::to_string(device));
        return sim::kBadObject;
    }
    for (const auto &[id, reg] : s.registrations) {
        if (reg.device == device) {
            s.misuse.emplace_back("aggregate device destroyed with a registration on it");
        }
    }
    return 0;
}

OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void *client_data,
                           AudioDeviceIOProcID *out_id) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::CreateIoProc)) {
        if (f->write_junk) {
            *out_id = reinterpret_cast<AudioDeviceIOProcID>(std::uintptr_t{sim::kJunkId});
        }
        return f->status;
    }
    // Only aggregate devices take callbacks; another id gets an error status but is not recorded
    // as misuse.
    if (s.aggregates.count(device) == 0) {
        return sim::kBadObject;
    }
    // The number is only a map key dressed as a handle: the sim key function turns it back, and
    // nothing calls through it.
    const std::uintptr_t id = s.next_registration++;
    s.registrations[id] = sim::Registration{device, proc, client_data, nullptr};
    *out_id = reinterpret_cast<AudioDeviceIOProcID>(id);
    return 0;
}

OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::DestroyIoProc); f && f->status != 0) {
        return f->status;
    }
    auto it = s.registrations.find(sim::key(id));
    // The id alone would find the entry, but a device that does not match is treated as an unknown
    // registration and leaves it untouched.
    if (it == s.registrations.end() || it->second.device != device) {
        s.misuse.emplace_back("destroy of an unknown IO callback registration");
        return sim::kBadObject;
    }
    // Like the platform, removing a running registration stops its IO first
    // (this happens when a stop call failed).
    sim::stop_io(it->second);
    s.registrations.erase(it);
    return 0;
}

OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::Start); f && f->status != 0) {
        return f->status;
    }
    auto it = s.registrations.find(sim::key(id));
    if (it == s.registrations.end() || it->second.device != device) {
        return sim::kBadObject;
    }
    sim::Registration &reg = it->second;
    // Starting a running registration succeeds and changes nothing, so there is never a second
    // thread to join.
    if (!reg.io) {
        // Kept only once its thread runs, so a failure half way leaves none.
        auto io = std::make_unique<sim::IoThread>();
        // The mutex is already held, so the configuration is read here and passed by value. The
        // thread gets its own Registration rather than a reference into the map, whose entry may
        // be erased later.
        io->thread = std::thread(
            sim::io_loop, io.get(), sim::Registration{reg.device, reg.proc, reg.client, nullptr},
            s.config.stream, sim::microphones_of(s, device), sim::device_rate(s));
        reg.io = std::move(io);
    }
    return 0;
}

OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_ptr<sim::IoThread> io;
    {
        auto &s = state();
        std::lock_guard lock(s.mutex);
        // An injected failure leaves the thread running, so callbacks go on until a later stop, a
        // destroy or a reset.
        if (auto f = sim::enter(s, Op::Stop); f && f->status != 0) {
            return f->status;
        }
        auto it = s.registrations.find(sim::key(id));
        if (it == s.registrations.end() || it->second.device != device) {
            s.misuse.emplace_back("stop of an unknown IO callback registration");
            return sim::kBadObject;
        }
        // Moving the thread out under the mutex means that only one caller can join it; a later
        // stop finds null and returns 0. The registration stays and can be started again.
        io = std::move(it->second.io);
    }
    // Joined outside the lock: the callback may be inside the library.
    if (io) {
        // Once the join returns, this run's callback is over and its client data is no longer used
        // by it. The callback itself must not make this call, as a thread cannot join itself.
        io->stop.store(true, std::memory_order_release);
        io->thread.join();
    }
    return 0;
}

// --- property reads ----------------------------------------------------------

namespace {

// The output device an id stands for, if it is present.
const sim::OutputDevice *output_device(const sim::State &s, AudioObjectID device) {
    if (device == sim::kSystemOutputId && s.config.system_output.present) {
        return &s.config.system_output;
    }
    if (device == sim::kDefaultOutputId && s.config.default_output.present) {
        return &s.config.default_output;
    }
    return nullptr;
}

OSStatus read_device(Op op, const sim::OutputDevice &device, AudioObjectID id, AudioObjectID *out) {
    auto &s = state();
    // Caller holds the mutex, as enter needs it. A fault with status 0 and no junk returns success
    // with the output untouched.
    if (auto f = sim::enter(s, op)) {
        if (f->write_junk) {
            *out = sim::kSystemOutputId; // a real device: using it would show
        }
        return f->status;
    }
    if (!device.present) {
        return sim::kBadObject;
    }
    *out = id;
    return 0;
}

} // namespace

OSStatus read_default_system_output_device(AudioObjectID *out_device) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    return read_device(Op::ReadSystemOutput, s.config.system_output, sim::kSystemOutputId,
                       out_device);
}

OSStatus read_default_output_device(AudioObjectID *out_device) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    return read_device(Op::ReadDefaultOutput, s.config.default_output, sim::kDefaultOutputId,
                       out_device);
}

OSStatus read_device_uid(AudioObjectID device, std::optional<std::string> *out_uid) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::ReadUid)) {
        if (f->write_junk) {
            *out_uid = std::string(sim::kJunkUid);
        }
        return f->status;
    }
    // Resolved on each call, so a device that vanished after its id was read fails here, as a real
    // one could.
    const sim::OutputDevice *d = output_device(s, device);
    if (d == nullptr) {
        return sim::kBadObject;
    }
    *out_uid = d->uid;
    return 0;
}

OSStatus read_tap_format(AudioObjectID tap, AudioStreamBasicDescription *out_format) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::ReadTapFormat)) {
        if (f->write_junk) {
            *out_format = AudioStreamBasicDescription{};
            out_format->mSampleRate = sim::kJunkRate;
        }
        return f->status;
    }
    // An unset tap rate fails like an unknown tap, which lets a test take the format away without
    // a queued fault.
    if (s.taps.count(tap) == 0 || !s.config.tap_rate) {
        return sim::kBadObject;
    }
    *out_format = AudioStreamBasicDescription{};
    out_format->mSampleRate = *s.config.tap_rate;
    // Stays 1 whatever the stream's layout or channel count; fields other than the rate and this
    // one are left zero.
    out_format->mChannelsPerFrame = 1;
    return 0;
}

OSStatus read_input_stream_count(AudioObjectID device, UInt32 *out_count) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::ReadInputStreams)) {
        if (f->write_junk) {
            *out_count = 3;
        }
        return f->status;
    }
    // Answers for the two output devices only; the microphones of an aggregate are summed by
    // microphones_of instead.
    const sim::OutputDevice *d = output_device(s, device);
    if (d == nullptr) {
        return sim::kBadObject;
    }
    *out_count = d->input_streams;
    return 0;
}

OSStatus read_nominal_sample_rate(AudioObjectID device, Float64 *out_rate) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::ReadNominalRate)) {
        if (f->write_junk) {
            *out_rate = sim::kJunkRate;
        }
        return f->status;
    }
    // Answers for aggregate devices only, and gives the configured value as it is: a rate of 0 is
    // returned here while the IO thread paces itself at 48000.
    if (s.aggregates.count(device) == 0 || !s.config.nominal_rate) {
        return sim::kBadObject;
    }
    *out_rate = *s.config.nominal_rate;
    return 0;
}

// --- device watches --------------------------------------------------------------

OSStatus open_device_watch(DeviceChangeHandler handler, void *client, DeviceWatch **out_watch) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::OpenWatch)) {
        return f->status;
    }
    auto w = std::make_unique<DeviceWatch>();
    w->handler = handler;
    w->client = client;
    s.watches.reserve(s.watches.size() + 1); // so the push below cannot throw
    // The new thread waits for the mutex held here, so it first looks at the watch after it is in
    // the list. From this line on nothing may throw, because freeing a watch whose thread was not
    // joined terminates the process.
    w->thread = std::thread(sim::watch_loop, w.get());
    s.watches.push_back(w.get());
    *out_watch = w.release();
    return 0;
}

OSStatus watch_device(DeviceWatch *watch, AudioObjectID device) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto f = sim::enter(s, Op::WatchDevice); f && f->status != 0) {
        return f->status;
    }
    if (std::find(s.watches.begin(), s.watches.end(), watch) == s.watches.end()) {
        s.misuse.emplace_back("watch_device on an unknown watch");
        return sim::kBadObject;
    }
    // Device 0 is accepted and ends the watching of a device, while changes of the defaults are
    // still reported.
    if (device != 0 && output_device(s, device) == nullptr) {
        return sim::kBadObject; // no such device (any more)
    }
    // Replaces the former device; bits already pending from it are not withdrawn and still reach
    // the handler.
    watch->device = device;
    return 0;
}

void close_device_watch(DeviceWatch *watch) {
    {
        auto &s = state();
        std::lock_guard lock(s.mutex);
        try {
            s.log.emplace_back(sim::op_name(Op::CloseWatch));
        } catch (...) {
        }
        if (std::find(s.watches.begin(), s.watches.end(), watch) == s.watches.end()) {
            s.misuse.emplace_back("close of an unknown device watch");
            return;
        }
        // Joining itself would fail, so the call is recorded as misuse and the watch stays open,
        // to be closed from another thread or by reset.
        if (watch->thread.get_id() == std::this_thread::get_id()) {
            s.misuse.emplace_back("device watch closed from its own handler");
            return;
        }
    }
    // Called after the block above has released the mutex, which finish_watch takes itself. On
    // return the handler has finished and the watch is freed, so the client data may go.
    sim::finish_watch(watch);
}

} // namespace drel::platform
