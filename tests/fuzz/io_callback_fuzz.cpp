// libFuzzer target for the sample path: arbitrary buffer lists into
// tap_io_proc (buffer counts, channel counts, byte sizes, null data) on a
// ring in any state, interleaved with drel_read_f32 of arbitrary counts.
//
// Every buffer's data is its own heap block of exactly its byte size, and a
// read's destination holds exactly what the read may write, so AddressSanitizer
// reports any access past either. The ring's counters are checked against a
// model of what each call must store or take.
#include "interface/context.h"
#include "samples/io_callback.h"
#include "samples/ring.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using drel::kRingCapacity;

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Frames the callback must produce for this list, by its rules.
std::uint64_t expected_frames(const AudioBufferList &list) {
    if (list.mNumberBuffers == 0) {
        return 0;
    }
    const AudioBuffer &b0 = list.mBuffers[0];
    if (list.mNumberBuffers >= 2) {
        return b0.mData == nullptr || b0.mDataByteSize < 4 ? 0 : b0.mDataByteSize / 4;
    }
    if (b0.mData == nullptr || b0.mDataByteSize == 0) {
        return 0;
    }
    const std::uint64_t e = b0.mNumberChannels >= 2 ? b0.mNumberChannels : 1;
    const std::uint64_t samples = b0.mDataByteSize / 4;
    return samples < e ? 0 : samples / e;
}

void fuzz_callback(drel_context *ctx, FuzzedDataProvider &in) {
    const auto count = in.ConsumeIntegralInRange<UInt32>(0, 12);
    const std::size_t list_bytes = std::max(
        sizeof(AudioBufferList), offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer));
    auto list_storage = std::make_unique<std::uint64_t[]>((list_bytes + 7) / 8);
    auto *list = reinterpret_cast<AudioBufferList *>(list_storage.get());
    list->mNumberBuffers = count;
    std::vector<std::unique_ptr<std::uint8_t[]>> data;
    for (UInt32 k = 0; k < count; ++k) {
        AudioBuffer &b = list->mBuffers[k];
        b.mNumberChannels = in.ConsumeBool() ? in.ConsumeIntegralInRange<UInt32>(0, 10)
                                             : in.ConsumeIntegral<UInt32>();
        b.mDataByteSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<UInt32>(0, 64)
                                           : in.ConsumeIntegralInRange<UInt32>(0, 48000);
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
            b.mData = nullptr;
            continue;
        }
        auto bytes = std::make_unique<std::uint8_t[]>(b.mDataByteSize); // exactly its size
        const auto given = in.ConsumeBytes<std::uint8_t>(b.mDataByteSize);
        std::copy(given.begin(), given.end(), bytes.get());
        b.mData = bytes.get();
        data.push_back(std::move(bytes));
    }
    const bool no_client = in.ConsumeIntegralInRange(0, 15) == 0;

    const std::uint64_t w0 = ctx->write_index, r0 = ctx->read_index;
    require(tap_io_proc(0, nullptr, list, nullptr, nullptr, nullptr, no_client ? nullptr : ctx) ==
            0);
    const std::uint64_t room = kRingCapacity - (w0 - r0);
    const std::uint64_t want = no_client ? 0 : std::min(room, expected_frames(*list));
    require(ctx->read_index == r0);
    require(ctx->write_index - w0 == want);
}

void fuzz_read(drel_context *ctx, FuzzedDataProvider &in) {
    // Mostly everyday counts, sometimes any 32-bit value.
    const auto max = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(-2, 4096)
                                      : in.ConsumeIntegral<std::int32_t>();
    // Room for exactly what a read may write: min(max, capacity) samples.
    const std::size_t room =
        max > 0 ? std::min<std::size_t>(static_cast<std::size_t>(max), kRingCapacity) : 1;
    auto dst = std::make_unique<float[]>(room);
    const bool null_dst = in.ConsumeIntegralInRange(0, 15) == 0;
    const std::uint64_t w0 = ctx->write_index, r0 = ctx->read_index;
    const std::int32_t n = drel_read_f32(ctx, null_dst ? nullptr : dst.get(), max);
    if (max <= 0 || null_dst) {
        require(n == DREL_ERR_INVALID_ARGUMENT && ctx->read_index == r0);
        return;
    }
    require(static_cast<std::uint64_t>(n) == std::min<std::uint64_t>(w0 - r0, room));
    require(ctx->read_index == w0 && ctx->write_index == w0); // the backlog is gone
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    static drel_context *const ctx = drel::context_new();
    FuzzedDataProvider in(bytes, size);
    // Any ring state: any 64-bit position, any fill.
    const auto start = in.ConsumeIntegral<std::uint64_t>();
    const auto fill = in.ConsumeIntegralInRange<std::uint64_t>(0, kRingCapacity);
    ctx->read_index = start;
    ctx->write_index = start + fill;
    for (int op = 0; op < 32 && in.remaining_bytes() > 0; ++op) {
        if (in.ConsumeBool()) {
            fuzz_read(ctx, in);
        } else {
            fuzz_callback(ctx, in);
        }
        require(ctx->write_index - ctx->read_index <= kRingCapacity);
    }
    return 0;
}
