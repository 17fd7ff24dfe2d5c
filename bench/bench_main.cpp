// Benchmarks of the sample path, each against a baseline measured in the
// same run. The last lines printed are the ratios, one per line:
//   ratio <name> <value>
#include "interface/context.h"
#include "samples/downmix.h"
#include "samples/io_callback.h"
#include "samples/ring.h"

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>
#include <jack/ringbuffer.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 480;                         // 10 ms at 48 kHz
constexpr std::size_t kRegionFloats = drel::kRingCapacity;  // 128 KiB, like the ring
constexpr std::size_t kBlockBytes = kBlock * sizeof(float); // 1,920 bytes
constexpr std::size_t kDownmixFrames = 512;                 // per downmix call, in cache

// Real library calls, as in the ring: a visible constant size would let the
// compiler inline the copy and measure something else.
void *(*volatile const copy)(void *, const void *, std::size_t) = std::memcpy;

struct HandleDeleter {
    void operator()(drel_context *c) const { drel::context_free(c); }
};
using Handle = std::unique_ptr<drel_context, HandleDeleter>;

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i % 1000) * 1e-3f;
    }
    return v;
}

// --- ring: push 480 + read newest 480 ---------------------------------------

// The physical limit: the same two copies, walking a 128 KiB region.
void BM_TwoMemcpy(benchmark::State &state) {
    std::vector<float> region(kRegionFloats), src = ramp(kBlock), dst(kBlock);
    std::size_t at = 0;
    for (auto _ : state) {
        copy(region.data() + at, src.data(), kBlockBytes);
        copy(dst.data(), region.data() + at, kBlockBytes);
        benchmark::DoNotOptimize(dst.data());
        at = at + 2 * kBlock <= kRegionFloats ? at + kBlock : 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlockBytes));
}
BENCHMARK(BM_TwoMemcpy);

void BM_Ring(benchmark::State &state) {
    Handle h(drel::context_new());
    std::vector<float> src = ramp(kBlock), dst(kBlock);
    for (auto _ : state) {
        ring_push(h.get(), src.data(), kBlock);
        benchmark::DoNotOptimize(drel_read_f32(h.get(), dst.data(), kBlock));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlockBytes));
}
BENCHMARK(BM_Ring);

// One whole cycle, 480 stereo frames in and the newest 480 out, next to the
// two-memcpy limit it is compared with.
void BM_CycleStereo480(benchmark::State &state) {
    Handle h(drel::context_new());
    std::vector<float> in = ramp(2 * kBlock), dst(kBlock);
    AudioBufferList list{1, {{2, static_cast<UInt32>(in.size() * sizeof(float)), in.data()}}};
    for (auto _ : state) {
        tap_io_proc(1, nullptr, &list, nullptr, nullptr, nullptr, h.get());
        benchmark::DoNotOptimize(drel_read_f32(h.get(), dst.data(), kBlock));
    }
}
BENCHMARK(BM_CycleStereo480);

void BM_BoostSpsc(benchmark::State &state) {
    auto q = std::make_unique<
        boost::lockfree::spsc_queue<float, boost::lockfree::capacity<kRegionFloats>>>();
    std::vector<float> src = ramp(kBlock), dst(kBlock);
    std::vector<float> skipped(kRegionFloats);
    for (auto _ : state) {
        q->push(src.data(), kBlock);
        // The newest 480: drop what is older first, as a host would.
        const std::size_t avail = q->read_available();
        if (avail > kBlock) {
            q->pop(skipped.data(), avail - kBlock);
        }
        benchmark::DoNotOptimize(q->pop(dst.data(), kBlock));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlockBytes));
}
BENCHMARK(BM_BoostSpsc);

void BM_JackRingbuffer(benchmark::State &state) {
    jack_ringbuffer_t *rb = jack_ringbuffer_create(kRegionFloats * sizeof(float));
    std::vector<float> src = ramp(kBlock), dst(kBlock);
    for (auto _ : state) {
        jack_ringbuffer_write(rb, reinterpret_cast<const char *>(src.data()), kBlockBytes);
        // The newest 480: skip what is older first, as a host would.
        const std::size_t avail = jack_ringbuffer_read_space(rb);
        if (avail > kBlockBytes) {
            jack_ringbuffer_read_advance(rb, avail - kBlockBytes);
        }
        benchmark::DoNotOptimize(
            jack_ringbuffer_read(rb, reinterpret_cast<char *>(dst.data()), kBlockBytes));
    }
    jack_ringbuffer_free(rb);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlockBytes));
}
BENCHMARK(BM_JackRingbuffer);

// Two threads on two cores: thread 0 pushes 480 per iteration, thread 1
// reads the newest up to 480. Bytes are what the reader actually received.
void pin_to_core(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

Handle g_shared;
void BM_RingTwoThreads(benchmark::State &state) {
    if (state.thread_index() == 0) {
        g_shared.reset(drel::context_new());
    }
    pin_to_core(state.thread_index());
    std::vector<float> buf = ramp(kBlock);
    std::int64_t received = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            ring_push(g_shared.get(), buf.data(), kBlock);
        } else {
            received += drel_read_f32(g_shared.get(), buf.data(), kBlock);
        }
    }
    state.SetBytesProcessed(received * static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_RingTwoThreads)->Threads(2)->UseRealTime();

// --- downmix per layout, 512 frames in cache ------------------------------

void BM_MemcpyL1(benchmark::State &state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::vector<char> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        copy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// The mono pass-through's input; main registers one per downmix layout.
BENCHMARK(BM_MemcpyL1)->Arg(2048);

void BM_DownmixMono(benchmark::State &state) {
    Handle h(drel::context_new());
    std::vector<float> in = ramp(kDownmixFrames);
    AudioBufferList list{1, {{1, static_cast<UInt32>(in.size() * sizeof(float)), in.data()}}};
    for (auto _ : state) {
        tap_io_proc(1, nullptr, &list, nullptr, nullptr, nullptr, h.get());
        h->read_index = h->write_index; // keep room: measure the pass-through alone
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * sizeof(float)));
}
BENCHMARK(BM_DownmixMono);

// One benchmark per layout and compiled variant the CPU supports, registered
// in main: BM_DownmixInterleaved_<variant>/<channels>, BM_DownmixPlanar_<variant>/<buffers>.
void downmix_interleaved(benchmark::State &state, drel::InterleavedKernel kernel) {
    const auto ch = static_cast<unsigned>(state.range(0));
    std::vector<float> in = ramp(kDownmixFrames * ch), out(kDownmixFrames);
    const float gain = 1.0f / static_cast<float>(ch);
    for (auto _ : state) {
        kernel(in.data(), kDownmixFrames, ch, gain, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * sizeof(float)));
}

void downmix_planar(benchmark::State &state, drel::PlanarKernel kernel) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<float>> data(count, ramp(kDownmixFrames));
    std::vector<AudioBuffer> buffers;
    for (auto &d : data) {
        buffers.push_back({1, static_cast<UInt32>(d.size() * sizeof(float)), d.data()});
    }
    std::vector<float> out(kDownmixFrames);
    const float gain = 1.0f / static_cast<float>(count);
    for (auto _ : state) {
        kernel(buffers.data(), count, 0, kDownmixFrames, gain, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * count * kDownmixFrames * sizeof(float)));
}

// The layouts measured, 512 frames each; each is compared with a memcpy of
// its input bytes (BM_MemcpyL1_<layout>/<bytes>).
struct Layout {
    const char *name; // downmix_<name>_vs_memcpy
    bool planar;
    int count; // channels or buffers
};
const Layout kLayouts[] = {
    {"interleaved1", false, 1}, {"stereo", false, 2},       {"interleaved4", false, 4},
    {"interleaved6", false, 6}, {"interleaved8", false, 8}, {"interleaved9", false, 9},
    {"planar2", true, 2},       {"planar3", true, 3},       {"planar8", true, 8},
};

int input_bytes(const Layout &l) {
    return l.count * static_cast<int>(kDownmixFrames * sizeof(float));
}
std::string memcpy_name(const Layout &l) {
    return std::string("BM_MemcpyL1_") + l.name + "/" + std::to_string(input_bytes(l));
}

std::string downmix_family(const Layout &l, const char *variant) {
    return std::string(l.planar ? "BM_DownmixPlanar_" : "BM_DownmixInterleaved_") + variant;
}
std::string downmix_name(const Layout &l, const char *variant) {
    return downmix_family(l, variant) + "/" + std::to_string(l.count);
}

// Layout by layout, so that the variants and the memcpy they are compared
// with run close together in time.
void register_downmix() {
    for (const auto &l : kLayouts) {
        benchmark::RegisterBenchmark((std::string("BM_MemcpyL1_") + l.name).c_str(), BM_MemcpyL1)
            ->Arg(input_bytes(l));
        for (const auto &v : drel::mix_variants()) {
            if (!v.supported) {
                continue;
            }
            const std::string family = downmix_family(l, v.name);
            auto *b = l.planar
                          ? benchmark::RegisterBenchmark(family.c_str(), downmix_planar, v.planar)
                          : benchmark::RegisterBenchmark(family.c_str(), downmix_interleaved,
                                                         v.interleaved);
            b->Arg(l.count);
        }
    }
}

// --- ratios ------------------------------------------------------------------

// Collects each benchmark's time per iteration and bytes per second: the
// median of the repetitions when there are several, else the single run.
class Collector : public benchmark::ConsoleReporter {
  public:
    Collector() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((single || median) && !run.error_occurred) {
                const std::string name = run.run_name.str();
                time_ns[name] = run.GetAdjustedRealTime();
                auto it = run.counters.find("bytes_per_second");
                if (it != run.counters.end()) {
                    bytes_per_s[name] = it->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> time_ns, bytes_per_s;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    register_downmix();
    const char *active = drel::active_mix_variant().name;
    std::printf("downmix variant in use: %s\n", active);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    benchmark::Shutdown();

    auto ratio = [](const char *name, double num, double den) {
        if (num > 0 && den > 0) {
            std::printf("ratio %s %.3f\n", name, num / den);
        }
    };
    auto &t = c.time_ns;
    auto &b = c.bytes_per_s;
    ratio("ring_vs_memcpy", t["BM_Ring"], t["BM_TwoMemcpy"]);
    ratio("boost_vs_ring", t["BM_BoostSpsc"], t["BM_Ring"]);
    ratio("jack_vs_ring", t["BM_JackRingbuffer"], t["BM_Ring"]);
    ratio("downmix_mono_vs_memcpy", b["BM_DownmixMono"], b["BM_MemcpyL1/2048"]);
    // The variant the dispatch picked under the plain name, then every
    // variant the CPU supports under its own.
    for (const auto &l : kLayouts) {
        const std::string name = std::string("downmix_") + l.name;
        ratio((name + "_vs_memcpy").c_str(), b[downmix_name(l, active)], b[memcpy_name(l)]);
    }
    for (const auto &l : kLayouts) {
        for (const auto &v : drel::mix_variants()) {
            const std::string name = std::string("downmix_") + l.name + "_" + v.name;
            if (v.supported) {
                ratio((name + "_vs_memcpy").c_str(), b[downmix_name(l, v.name)], b[memcpy_name(l)]);
            }
        }
    }
    ratio("cycle_vs_memcpy", t["BM_CycleStereo480"], t["BM_TwoMemcpy"]);
    return 0;
}
