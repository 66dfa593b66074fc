// DispatchFrames on a realistic receive mix with a configured registry and the document's
// queues and byte list in place.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app/access_points.h"
#include "devices/registry.h"
#include "protocol/dispatcher.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/record_queue.h"

namespace {

using namespace ostrel;
using Bytes = std::vector<std::uint8_t>;

Bytes Frame(std::uint8_t type, int bodyLen, const std::function<void(std::uint8_t*)>& fill) {
    Bytes f(static_cast<std::size_t>(bodyLen) + 6, 0);
    fill(f.data());
    FinishFrame(f.data(), type, static_cast<std::uint8_t>(bodyLen));
    return f;
}

struct Env {
    RecordQueue traffic{RecordQueue::kTrafficCapacity};
    RecordQueue events{RecordQueue::kEventCapacity};
    RecordQueue samples{RecordQueue::kSampleCapacity};
    LogViewLink link;
    CDataList rx;
    DeviceRegistry registry;
    std::vector<Bytes> datagrams;
    std::size_t frames = 0;

    Env() {
        link.traffic = &traffic;
        link.events = &events;
        link.samples = &samples;
        {
            std::lock_guard<std::mutex> g(registry.lock());
            for (int a = 0; a < 8; ++a) registry.LookupAnchor(0x1A01 + static_cast<DeviceId>(a), true);
            for (int t = 0; t < 10; ++t) registry.LookupTag(0x2B01 + static_cast<DeviceId>(t), true);
        }
        Publish();
        // A ranging round per tag: TOF from 4 anchors (two datagrams of two frames), TOA from one
        // anchor, a float POS and an integer POS; a heartbeat every few rounds.
        for (int round = 0; round < 64; ++round) {
            for (int t = 0; t < 10; ++t) {
                DeviceId tag = 0x2B01 + static_cast<DeviceId>(t);
                auto seq = static_cast<std::uint16_t>(round);
                Bytes d;
                for (int a = 0; a < 4; ++a) {
                    Bytes tof = Frame(0x10, 32, [&](std::uint8_t* f) {
                        WriteU16(f + 4, seq);
                        WriteU64(f + 6, tag);
                        WriteU64(f + 14, 0x1A01 + static_cast<DeviceId>(a));
                        WriteU16(f + 22, static_cast<std::uint16_t>(300 + a * 50));
                        WriteU16(f + 26, 3000);
                        WriteU16(f + 28, 2900);
                        WriteU16(f + 30, 3100);
                        WriteU16(f + 32, 2000);
                        WriteU16(f + 34, 200);
                    });
                    d.insert(d.end(), tof.begin(), tof.end());
                    ++frames;
                    if (a % 2 == 1) {
                        datagrams.push_back(d);
                        d.clear();
                    }
                }
                datagrams.push_back(Frame(0x11, 38, [&](std::uint8_t* f) {
                    WriteU16(f + 4, seq);
                    WriteU64(f + 6, tag);
                    WriteU64(f + 14, 0x1A05);
                    double toa = 1234.5678 + round;
                    std::memcpy(f + 22, &toa, 8);
                    WriteU16(f + 32, 3000);
                    WriteU16(f + 34, 3000);
                    WriteU16(f + 36, 3000);
                    WriteU16(f + 38, 2000);
                    WriteU16(f + 40, 200);
                }));
                ++frames;
                Bytes pos = Frame(0x70, 26, [&](std::uint8_t* f) {
                    WriteU16(f + 4, seq);
                    WriteU64(f + 6, tag);
                    float x = 1.5f + round * 0.01f, y = 2.5f, z = 0.3f, az = 0.1f;
                    std::memcpy(f + 14, &x, 4);
                    std::memcpy(f + 18, &y, 4);
                    std::memcpy(f + 22, &z, 4);
                    std::memcpy(f + 26, &az, 4);
                });
                Bytes posInt = Frame(0x40, 12, [&](std::uint8_t* f) {
                    WriteU16(f + 4, seq);
                    WriteU16(f + 6, static_cast<std::uint16_t>(tag));
                    WriteU16(f + 8, 150);
                    WriteU16(f + 10, 250);
                    WriteU16(f + 12, 30);
                });
                pos.insert(pos.end(), posInt.begin(), posInt.end());
                datagrams.push_back(pos);
                frames += 2;
            }
            if (round % 8 == 0) {
                for (int a = 0; a < 8; ++a) {
                    datagrams.push_back(Frame(0xA0, 12, [&](std::uint8_t* f) {
                        f[5] = static_cast<std::uint8_t>(round);
                        WriteU64(f + 6, 0x1A01 + static_cast<DeviceId>(a));
                    }));
                    ++frames;
                }
            }
        }
    }
    // Makes this console the one the dispatcher reaches.
    void Publish() {
        g_logView.store(&link);
        g_rxDataList.store(&rx);
        g_registry.store(&registry);
    }
    ~Env() {
        g_registry.store(nullptr);
        g_rxDataList.store(nullptr);
        g_logView.store(nullptr);
    }
};

std::uint32_t DispatchAll(const Env& env, std::uint32_t stamp) {
    for (const Bytes& d : env.datagrams) DispatchFrames(d.data(), static_cast<std::int32_t>(d.size()), ++stamp);
    return stamp;
}

void SetFrameCounters(benchmark::State& state, std::size_t framesPerIteration) {
    const auto frames = static_cast<double>(state.iterations()) * static_cast<double>(framesPerIteration);
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

// Steady state: every ring (the traffic queue, the byte list, each tag's sample and position
// rings) has been written all the way round once before timing, so its pages are committed.
void BM_DispatchMix(benchmark::State& state) {
    static Env env;
    static std::uint32_t stamp = [] {
        std::uint32_t s = 0;
        const std::size_t groupsPerPass = 64;  // rounds per pass: one new sample group per tag each
        for (std::size_t pass = 0; pass * groupsPerPass <= QmTag::kSampleCapacity; ++pass) s = DispatchAll(env, s);
        return s;
    }();
    env.Publish();  // a first-touch run in between withdrew it
    for (auto _ : state) stamp = DispatchAll(env, stamp);
    SetFrameCounters(state, env.frames);
}
BENCHMARK(BM_DispatchMix)->Unit(benchmark::kMicrosecond);

// A freshly built console: the first 262144 frames (one turn of the traffic queue) include
// committing the pages of the lazily reserved rings as they are first written.
void BM_DispatchMixFirstTouch(benchmark::State& state) {
    std::size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto env = std::make_unique<Env>();
        std::size_t passes = RecordQueue::kTrafficCapacity / env->frames + 1;
        state.ResumeTiming();
        std::uint32_t stamp = 0;
        for (std::size_t pass = 0; pass < passes; ++pass) stamp = DispatchAll(*env, stamp);
        state.PauseTiming();
        frames = passes * env->frames;
        env.reset();
        state.ResumeTiming();
    }
    SetFrameCounters(state, frames);
}
BENCHMARK(BM_DispatchMixFirstTouch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
