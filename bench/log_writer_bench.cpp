// Throughput of the log file writer on real files: how many TrafficQueue records per second it
// turns into recording lines, and whether it keeps up with a producer at 1 M frames/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "protocol/render.h"
#include "protocol/wire.h"
#include "records/log_file_writer.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

void PushTof(RecordQueue& q, std::uint32_t serial) {
    std::uint8_t f[64] = {};
    WriteU16(f + 4, static_cast<std::uint16_t>(serial));
    WriteU64(f + 6, 0x1000 + serial % 7);
    WriteU64(f + 14, 0x2000 + serial % 5);
    WriteU16(f + 22, static_cast<std::uint16_t>(100 + serial % 900));
    for (int i = 26; i < 36; i += 2) WriteU16(f + i, static_cast<std::uint16_t>(serial * 3 + i));
    int n = FinishFrame(f, kTypeTof, 32);
    q.Push(kKindReceivedFrame, serial, f, n);
}

// A fixed 100-byte line: the writer's own cost without the formatting of the frame text.
int FixedLine(const RecordSlot*, char* out) {
    static const char line[] =
        "2026-12-21 02:52:02.123 TOF fixed line for the writer's own cost..................................\r\n";
    static_assert(sizeof(line) - 1 == 100);
    std::memcpy(out, line, 100);
    return 100;
}

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/ostrel-writer-bench-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::uint64_t ClearAndCountBytes() {
        std::uint64_t bytes = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path, ec)) {
            bytes += e.file_size();
            fs::remove(e.path(), ec);
        }
        return bytes;
    }
};

// Drains a full TrafficQueue (262144 TOF records) into 10 MiB files: Start, then Stop, which
// lets the writer take everything queued before it ends. Arg 0: RenderLogLine; 1: fixed line.
void BM_WriterDrain(benchmark::State& state) {
    TempDir dir;
    const std::uint32_t n = RecordQueue::kTrafficCapacity;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto q = std::make_unique<RecordQueue>(n);
        for (std::uint32_t i = 0; i < n; ++i) PushTof(*q, i);
        state.ResumeTiming();
        {
            LogFileWriter w(*q, dir.path, 10LL * 1048576);
            if (state.range(0) == 1) w.setRendererForTest(&FixedLine);
            w.Start();
            w.Stop();
        }
        state.PauseTiming();
        bytes += dir.ClearAndCountBytes();
        q.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(state.range(0) == 1 ? "fixed 100-byte line" : "RenderLogLine");
}
BENCHMARK(BM_WriterDrain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A producer pushes 2^20 TOF frames paced at 1 M frames/s while the writer runs; the counter
// "skipped" is the number of records the writer lost to overruns (0 when it keeps up).
void BM_WriterAtOneMillionPerSecond(benchmark::State& state) {
    TempDir dir;
    const std::uint32_t n = 1u << 20;
    std::uint64_t skipped = 0, lines = 0;
    for (auto _ : state) {
        RecordQueue q(RecordQueue::kTrafficCapacity);
        LogFileWriter w(q, dir.path, 10LL * 1048576);
        w.Start();
        auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < n; ++i) {
            PushTof(q, i);
            if ((i & 1023) == 1023) {
                auto due = start + std::chrono::microseconds(i + 1);
                while (std::chrono::steady_clock::now() < due) {
                }
            }
        }
        w.Stop();
        skipped += w.recordsSkipped();
        lines += w.linesWritten();
        state.PauseTiming();
        dir.ClearAndCountBytes();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    state.counters["skipped"] = static_cast<double>(skipped) / static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriterAtOneMillionPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
