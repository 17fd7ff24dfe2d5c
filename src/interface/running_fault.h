// Why a running capture delivers only silence. A backend that keeps time
// with silence while it cannot record (the device held by another
// application, gone, or unable to give the capture's rate) names the failing
// platform call from its capture thread; drel_last_error(ctx) then writes
// "<call> failed (OSStatus=<status>)" into the handle's text.
//
// The rule, on every platform: a fault is written the next time the owner
// reads the text, even when it ended in between; its end writes nothing, so
// the text keeps it until another message replaces it, as after a failed
// start or a device change macOS could not follow. The same fault, once it
// has ended, is written again when it comes back.
//
// Lock-free: the capture thread never waits for the reader, nor the reader
// for the capture thread.
#pragma once

#include "interface/context.h"

namespace drel {

// From the thread that runs the handle's capture, one thread at a time
// (never the IO callback). `call` is static text ("IAudioClient::Initialize")
// that must outlive the handle; `status` its failure, or 0 once the capture
// records again or stops. Repeating the fault under way changes nothing.
void report_running_fault(drel_context *ctx, const char *call, OSStatus status) noexcept;

// From drel_last_error, on the owner's thread: writes a fault reported since
// the text was last written into the handle's text. Allocates nothing.
void take_running_fault(drel_context *ctx) noexcept;

// From the owner's thread as it writes a message of its own into the
// handle's text: the faults reported until then are older and are not
// written over it.
void running_faults_seen(drel_context *ctx) noexcept;

} // namespace drel
