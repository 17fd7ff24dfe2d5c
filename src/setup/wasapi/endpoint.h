// The COM side of the Windows backend: the default render endpoint described
// once for create, and the capture thread that records its loopback stream.
// COM runs only on threads of the library's own, each initialising its own
// multithreaded apartment; the host's threads are never touched.
#pragma once

#include "setup/wasapi/capture_loop.h"

#include <memory>
#include <string>

namespace drel::wasapi {

// The default render endpoint as create sees it.
struct EndpointInfo {
    std::string id; // the endpoint's id string (IMMDevice::GetId), UTF-8
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
};

// Reads the default render endpoint (eRender, eConsole) and its mix format.
OSStatus describe_default_endpoint(EndpointInfo *out);

// One started capture: a thread at "Pro Audio" priority running the capture
// loop on the default render endpoint's loopback stream.
class CaptureThread {
  public:
    // Returns once the stream runs (0) or failed to (the status).
    static std::unique_ptr<CaptureThread> start(const Delivery &delivery, OSStatus *status);
    // Returns once the callback has been called for the last time.
    ~CaptureThread();
    CaptureThread(const CaptureThread &) = delete;
    CaptureThread &operator=(const CaptureThread &) = delete;

    struct State;

  private:
    explicit CaptureThread(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace drel::wasapi
