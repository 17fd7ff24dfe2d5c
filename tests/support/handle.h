// Test helpers: a bare handle (no platform objects) and platform-shaped
// buffer lists of any layout.
#pragma once

#include "interface/context.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace drel::test {

struct HandleFree {
    void operator()(drel_context *ctx) const noexcept { context_free(ctx); }
};
using Handle = std::unique_ptr<drel_context, HandleFree>;

inline Handle make_handle() {
    return Handle(context_new());
}

// Places the ring's indices at counter `at`, as if that many samples had
// passed through it.
inline void seek(drel_context &ctx, std::uint64_t at) {
    ctx.write_index = at;
    ctx.read_index = at;
}

// An AudioBufferList with any number of buffers, owning its sample storage.
class BufferList {
  public:
    explicit BufferList(std::size_t buffers)
        : storage_((offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer)) / 8 + 2),
          data_(buffers) {
        list()->mNumberBuffers = static_cast<UInt32>(buffers);
        for (std::size_t k = 0; k < buffers; ++k) {
            (*this)[k] = AudioBuffer{1, 0, nullptr};
        }
    }

    // Gives buffer k these samples and channel count; byte size follows the data.
    void set(std::size_t k, std::vector<float> samples, UInt32 channels = 1) {
        data_[k] = std::move(samples);
        (*this)[k] = AudioBuffer{channels, static_cast<UInt32>(data_[k].size() * sizeof(float)),
                                 data_[k].empty() ? nullptr : data_[k].data()};
    }

    AudioBuffer &operator[](std::size_t k) { return buffers()[k]; }
    AudioBufferList *list() { return reinterpret_cast<AudioBufferList *>(storage_.data()); }

  private:
    AudioBuffer *buffers() { return list()->mBuffers; }
    std::vector<std::uint64_t> storage_; // 8-byte aligned room for the header and buffers
    std::vector<std::vector<float>> data_;
};

} // namespace drel::test
