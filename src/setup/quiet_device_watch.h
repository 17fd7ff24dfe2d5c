// The device watch of a backend whose platform follows the default output
// by itself (the PulseAudio server moves the record stream to the new
// default sink's monitor; the Windows backend reopens the new default
// endpoint): nothing for the core to rebuild, so the watch never reports.
// Included by exactly one source file of such a backend.
#pragma once

#include "setup/platform.h"

namespace drel::platform {

struct DeviceWatch {};

namespace {
DeviceWatch g_quiet_watch; // stateless: one serves every handle
} // namespace

OSStatus open_device_watch(DeviceChangeHandler, void *, DeviceWatch **out_watch) {
    *out_watch = &g_quiet_watch;
    return 0;
}

OSStatus watch_device(DeviceWatch *, AudioObjectID) {
    return 0;
}

void close_device_watch(DeviceWatch *) {}

} // namespace drel::platform
