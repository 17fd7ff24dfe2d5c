// HRESULTs as the library's statuses: the same 32 bits, shown as a signed
// decimal in the error texts (AUDCLNT_E_DEVICE_INVALIDATED is -2004287484),
// except that a refused access becomes the platform's "illegal operation"
// ('nope'), which the core reports as DREL_ERR_ILLEGAL_OPERATION.
#pragma once

#include "setup/platform_types.h"

#include <windows.h>

namespace drel::wasapi {

inline OSStatus status_of(HRESULT hr) noexcept {
    if (SUCCEEDED(hr)) {
        return 0;
    }
    if (hr == E_ACCESSDENIED) {
        return kAudioHardwareIllegalOperationError;
    }
    return static_cast<OSStatus>(hr);
}

} // namespace drel::wasapi
