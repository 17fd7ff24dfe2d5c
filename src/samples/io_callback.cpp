#include "samples/io_callback.h"

#include "samples/downmix.h"
#include "samples/ring.h"

#include <algorithm>

namespace {

using drel::kMixBlockFrames;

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
    alignas(64) float mix_block[kMixBlockFrames]; // whole cache lines for the kernels' stores
    for (std::size_t done = 0; done < frames;) {
        const std::size_t len = std::min(kMixBlockFrames, frames - done);
        drel::mix_interleaved(in + done * per_frame, len, channels, gain, mix_block);
        ring_push(ctx, mix_block, len);
        done += len;
    }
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
    alignas(64) float mix_block[kMixBlockFrames]; // whole cache lines for the kernels' stores
    for (std::size_t done = 0; done < frames;) {
        const std::size_t len = std::min(kMixBlockFrames, frames - done);
        drel::mix_planar(buffers, count, done, len, gain, mix_block);
        ring_push(ctx, mix_block, len);
        done += len;
    }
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
