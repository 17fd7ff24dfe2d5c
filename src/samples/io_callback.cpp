#include "samples/io_callback.h"

#include "samples/downmix.h"
#include "samples/ring.h"

namespace {

// The downmix writes into the ring's free slots: as many frames as fit, in
// one run or two where the ring wraps; the newest frames that do not fit
// are dropped, as ring_push drops them.
template <class Mix> void mix_into_ring(drel_context *ctx, std::size_t frames, Mix mix) noexcept {
    const RingSlots slots = ring_reserve(ctx, frames);
    if (slots.first_count == 0) {
        return; // full
    }
    mix(0, slots.first_count, slots.first);
    if (slots.second_count != 0) {
        mix(slots.first_count, slots.second_count, slots.second);
    }
    ring_commit(ctx, slots.first_count + slots.second_count);
}

// One buffer: mono passes through whole, interleaved channels are averaged.
void push_single(drel_context *ctx, const AudioBuffer &b) noexcept {
    if (b.mData == nullptr || b.mDataByteSize == 0) {
        return;
    }
    const unsigned channels = b.mNumberChannels;
    const std::size_t per_frame = channels >= 2 ? channels : 1;
    const std::size_t samples = b.mDataByteSize / sizeof(float);
    if (samples < per_frame) {
        return; // not one whole frame
    }
    const auto *in = static_cast<const float *>(b.mData);
    if (per_frame == 1) {
        ring_push(ctx, in, samples); // no copy, no splitting
        return;
    }
    const std::size_t frames = samples / per_frame; // a trailing partial frame is ignored
    const float gain = 1.0f / static_cast<float>(channels);
    mix_into_ring(ctx, frames, [&](std::size_t first, std::size_t n, float *out) {
        drel::mix_interleaved(in + first * per_frame, n, channels, gain, out);
    });
}

// Several buffers, one mono channel each, averaged. The frame count is the
// first buffer's; a later buffer contributes only the samples it holds.
void push_planar(drel_context *ctx, const AudioBuffer *buffers, UInt32 count) noexcept {
    const AudioBuffer &b0 = buffers[0];
    if (b0.mData == nullptr || b0.mDataByteSize < sizeof(float)) {
        return;
    }
    const std::size_t frames = b0.mDataByteSize / sizeof(float);
    const float gain = 1.0f / static_cast<float>(count);
    mix_into_ring(ctx, frames, [&](std::size_t first, std::size_t n, float *out) {
        drel::mix_planar(buffers, count, first, n, gain, out);
    });
}

} // namespace

OSStatus tap_io_proc(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *input_data,
                     const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *,
                     void *client_data) {
    auto *ctx = static_cast<drel_context *>(client_data);
    if (ctx == nullptr || input_data == nullptr || input_data->mNumberBuffers == 0) {
        return 0;
    }
    if (input_data->mNumberBuffers == 1) {
        push_single(ctx, input_data->mBuffers[0]);
    } else {
        push_planar(ctx, input_data->mBuffers, input_data->mNumberBuffers);
    }
    return 0;
}
