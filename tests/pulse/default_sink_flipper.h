// Sets the default sink back and forth on a thread of its own, each flip
// once the server has answered the one before, until stopped.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace drel::test {

class DefaultSinkFlipper {
  public:
    DefaultSinkFlipper(std::string a, std::string b, std::chrono::microseconds pause)
        : a_(std::move(a)), b_(std::move(b)), pause_(pause), thread_([this] { run(); }) {}
    ~DefaultSinkFlipper() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int flips() const { return flips_; }

  private:
    void run() {
        pa_mainloop *loop = pa_mainloop_new();
        pa_context *c = pa_context_new(pa_mainloop_get_api(loop), "drel-test-flipper");
        pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) &&
               pa_context_get_state(c) != PA_CONTEXT_READY) {
            pa_mainloop_iterate(loop, 1, nullptr);
        }
        while (!stop_ && pa_context_get_state(c) == PA_CONTEXT_READY) {
            bool done = false;
            const std::string &sink = flips_ % 2 == 0 ? b_ : a_;
            pa_operation_unref(pa_context_set_default_sink(
                c, sink.c_str(), [](pa_context *, int, void *u) { *static_cast<bool *>(u) = true; },
                &done));
            // A connection that fails cancels the operation without a
            // callback: waiting for `done` alone would then wait for ever.
            while (!done && pa_context_get_state(c) == PA_CONTEXT_READY &&
                   pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
            }
            ++flips_;
            // PulseAudio takes a flip in well under a millisecond; PipeWire
            // hands each one to its session manager, which a tighter loop
            // would swamp for seconds.
            std::this_thread::sleep_for(pause_);
        }
        pa_context_disconnect(c);
        pa_context_unref(c);
        pa_mainloop_free(loop);
    }

    std::string a_, b_;
    std::chrono::microseconds pause_;
    std::atomic<bool> stop_{false};
    std::atomic<int> flips_{0};
    std::thread thread_;
};

} // namespace drel::test
