// The ids a backend hands out when its platform has no object ids of its
// own (the pulse and wasapi backends): taps, capture devices, output devices
// and IO registrations, in one process-wide table.
//
// A backend supplies its Tap (with `uuid` and `output_name()`, the platform's
// name of the output device create found) and Device (with `id`, `proc`,
// `client` and `registration`). The mutex guards the table only: nobody
// waits on the platform while holding it. The table lives as long as the
// process, because a host may destroy its captures from an exit handler,
// after static objects are gone.
//
// A fork child inherits the table with the mutex as it was at the fork: had
// another thread held it then, the child's first call on an inherited capture
// would wait for ever on a thread the child does not have. So the mutex is
// taken around every fork() and released on both sides.
#pragma once

#include "setup/platform_types.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drel::platform {

// A tap's format as these backends report it: mono float32 at `rate`.
inline AudioStreamBasicDescription mono_float32(Float64 rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mChannelsPerFrame = 1;
    f.mBytesPerFrame = sizeof(float);
    f.mBytesPerPacket = sizeof(float);
    f.mFramesPerPacket = 1;
    f.mBitsPerChannel = 32;
    return f;
}

template <class Tap, class Device> class ObjectRegistry {
  public:
    static ObjectRegistry &get() {
        static ObjectRegistry *r = [] {
            auto *made = new ObjectRegistry;
#if !defined(_WIN32)
            pthread_atfork(&before_fork, &after_fork, &after_fork);
#endif
            return made;
        }();
        return *r;
    }

    AudioObjectID add_tap(std::shared_ptr<Tap> tap) {
        std::lock_guard lock(mutex_);
        const AudioObjectID id = next_id_++;
        taps_[id] = std::move(tap);
        last_tap_ = id;
        return id;
    }

    std::shared_ptr<Tap> find_tap(AudioObjectID id) {
        std::lock_guard lock(mutex_);
        auto it = taps_.find(id);
        return it == taps_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Tap> tap_with_uuid(const std::string &uuid) {
        std::lock_guard lock(mutex_);
        for (const auto &[id, t] : taps_) {
            if (t->uuid == uuid) {
                return t;
            }
        }
        return nullptr;
    }

    std::shared_ptr<Tap> remove_tap(AudioObjectID id) {
        std::lock_guard lock(mutex_);
        auto it = taps_.find(id);
        if (it == taps_.end()) {
            return nullptr;
        }
        auto gone = std::move(it->second);
        taps_.erase(it);
        return gone;
    }

    // Gives the device its id.
    AudioObjectID add_device(std::shared_ptr<Device> device) {
        std::lock_guard lock(mutex_);
        device->id = next_id_++;
        const AudioObjectID id = device->id;
        devices_[id] = std::move(device);
        return id;
    }

    std::shared_ptr<Device> find_device(AudioObjectID id) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(id);
        return it == devices_.end() ? nullptr : it->second;
    }

    // The device, if `registration` is its current IO registration.
    std::shared_ptr<Device> find_registration(AudioObjectID device,
                                              AudioDeviceIOProcID registration) {
        auto d = find_device(device);
        return d != nullptr && registration != nullptr && d->registration == registration ? d
                                                                                          : nullptr;
    }

    std::shared_ptr<Device> remove_device(AudioObjectID id) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(id);
        if (it == devices_.end()) {
            return nullptr;
        }
        auto gone = std::move(it->second);
        devices_.erase(it);
        return gone;
    }

    enum class Registered { Ok, NoDevice, Taken };
    Registered add_registration(AudioObjectID device, AudioDeviceIOProc proc, void *client,
                                AudioDeviceIOProcID *out) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(device);
        if (it == devices_.end()) {
            return Registered::NoDevice;
        }
        Device &d = *it->second;
        if (d.registration != nullptr) {
            return Registered::Taken;
        }
        d.proc = proc;
        d.client = client;
        d.registration = reinterpret_cast<AudioDeviceIOProcID>(next_registration_++);
        *out = d.registration;
        return Registered::Ok;
    }

    void remove_registration(Device &d) {
        std::lock_guard lock(mutex_);
        d.registration = nullptr;
        d.proc = nullptr;
        d.client = nullptr;
    }

    // The output device the newest tap found, as an id of its own (the same
    // id for the same name); false without a tap.
    bool newest_output(AudioObjectID *out) {
        std::lock_guard lock(mutex_);
        auto it = taps_.find(last_tap_);
        if (it == taps_.end()) {
            return false;
        }
        const std::string name = it->second->output_name();
        for (const auto &[id, known] : outputs_) {
            if (known == name) {
                *out = id;
                return true;
            }
        }
        const AudioObjectID id = next_id_++;
        outputs_[id] = name;
        *out = id;
        return true;
    }

    // The platform's name of an output device id; false for an unknown id.
    bool output_name(AudioObjectID id, std::string *out) {
        std::lock_guard lock(mutex_);
        auto it = outputs_.find(id);
        if (it == outputs_.end()) {
            return false;
        }
        if (out != nullptr) {
            *out = it->second;
        }
        return true;
    }

    // Keeps an object for the rest of the process, never to be released: what
    // a fork child inherited and must not free (its parent's threads own it).
    // Reachable from here, so leak checkers do not count it.
    void keep_forever(std::shared_ptr<void> object) {
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(object));
    }

  private:
    ObjectRegistry() = default;

#if !defined(_WIN32)
    // Run by the forking thread around fork(); no thread holds the mutex
    // across a platform call, so taking it here waits only briefly.
    static void before_fork() {
        get().mutex_.lock();
    }
    static void after_fork() {
        get().mutex_.unlock();
    }
#endif

    std::mutex mutex_;
    AudioObjectID next_id_ = 1000;
    std::uintptr_t next_registration_ = 0x7000;
    std::map<AudioObjectID, std::shared_ptr<Tap>> taps_;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices_;
    std::map<AudioObjectID, std::string> outputs_;
    AudioObjectID last_tap_ = 0;
    std::vector<std::shared_ptr<void>> kept_;
};

} // namespace drel::platform
