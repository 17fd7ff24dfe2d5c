// How one block the server hands over (a pa_stream_peek result) becomes the
// buffer lists the IO callback takes: data as one interleaved buffer, and a
// hole (a length without data) as silence of the same length, so that the
// reference keeps its time base across the hole.
// Free of libpulse so that tests can drive it directly.
#pragma once

#include "setup/platform_types.h"

#include <cstddef>
#include <cstdint>

namespace drel::pulse {

// Silence handed out for holes, in pieces of at most this many floats.
inline constexpr std::size_t kSilenceFloats = 8192;

// Calls deliver(const AudioBufferList &, std::uint64_t frames) once per
// buffer list made from the block. `silence` points at kSilenceFloats zeros.
// Bytes past the last whole frame are ignored.
template <typename Deliver>
void deliver_block(const void *data, std::size_t bytes, unsigned channels, const float *silence,
                   Deliver &&deliver) {
    if (channels == 0) {
        return;
    }
    const std::size_t frame_bytes = sizeof(float) * channels;
    std::uint64_t frames = bytes / frame_bytes;
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    if (data != nullptr) {
        list.mBuffers[0].mDataByteSize = static_cast<UInt32>(frames * frame_bytes);
        list.mBuffers[0].mData = const_cast<void *>(data);
        if (frames > 0) {
            deliver(list, frames);
        }
        return;
    }
    const std::uint64_t per_piece = kSilenceFloats / channels;
    list.mBuffers[0].mData = const_cast<float *>(silence);
    while (frames > 0) {
        const std::uint64_t n = frames < per_piece ? frames : per_piece;
        list.mBuffers[0].mDataByteSize = static_cast<UInt32>(n * frame_bytes);
        deliver(list, n);
        frames -= n;
    }
}

} // namespace drel::pulse
