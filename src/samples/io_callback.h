// The IO callback registered on the capture device: reduces each cycle's input
// to mono and pushes it into the handle's ring.
#pragma once

#include "setup/platform_types.h"

// Shape of the platform's IO callback. client_data is the drel_context. Reads
// only the input list and the client data, never writes the output list, and
// always returns 0. Real-time safe: no allocation, lock, wait or system call.
OSStatus tap_io_proc(AudioObjectID device, const AudioTimeStamp *now,
                     const AudioBufferList *input_data, const AudioTimeStamp *input_time,
                     AudioBufferList *output_data, const AudioTimeStamp *output_time,
                     void *client_data);
