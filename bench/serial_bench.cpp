// Serial receive path at 921600 baud through a pseudo-terminal: the "device" end writes a
// stream of frames paced at the line rate (8N1: 92160 bytes/s) in ticks of a few
// milliseconds, as a UART driver would deliver them; the port's worker reads, assembles and
// dispatches. Reported: frames lost and the worker thread's CPU time as a share of one core
// (worker + assembly + dispatcher + recording into the queues and the byte list).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "app/access_points.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/record_queue.h"
#include "transport/serial_port.h"

namespace {

using namespace ostrel;

constexpr int kBaud = 921600;
constexpr double kBytesPerSecond = kBaud / 10.0;  // start + 8 data + stop bits

std::vector<std::uint8_t> StreamOfFrames(int frames, int bodyLength) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> f(static_cast<std::size_t>(bodyLength + kFrameOverhead));
    for (int i = 0; i < frames; ++i) {
        for (int b = 0; b < bodyLength; ++b) f[static_cast<std::size_t>(4 + b)] = static_cast<std::uint8_t>(i + b);
        FinishFrame(f.data(), kTypeAck, static_cast<std::uint8_t>(bodyLength));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Args: tick in milliseconds, body length of each frame, seconds of traffic.
void BM_SerialReceive921600(benchmark::State& state) {
    const int tickMs = static_cast<int>(state.range(0));
    const int body = static_cast<int>(state.range(1));
    const int seconds = static_cast<int>(state.range(2));
    const int frameBytes = body + kFrameOverhead;
    const int frames = static_cast<int>(kBytesPerSecond * seconds / frameBytes);
    const std::vector<std::uint8_t> stream = StreamOfFrames(frames, body);

    auto traffic = std::make_unique<RecordQueue>(RecordQueue::kTrafficCapacity);
    auto events = std::make_unique<RecordQueue>(RecordQueue::kEventCapacity);
    auto rx = std::make_unique<CDataList>();
    LogViewLink link;
    link.traffic = traffic.get();
    link.events = events.get();
    g_logView.store(&link);
    g_rxDataList.store(rx.get());

    for (auto _ : state) {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            state.SkipWithError("openpty failed");
            break;
        }
        const std::string path = ::ttyname(slave);
        CQmCommPort port;
        if (!port.Open(path, 1, kBaud) || !port.StartWorker()) {
            state.SkipWithError("port did not open");
            ::close(master);
            ::close(slave);
            break;
        }
        const std::uint64_t before = traffic->writeCount();
        const std::int64_t cpu0 = port.workerCpuNanoseconds();
        const auto t0 = std::chrono::steady_clock::now();

        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        std::size_t written = 0;
        while (written < stream.size()) {
            next.tv_nsec += tickMs * 1000000L;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::size_t due = static_cast<std::size_t>(elapsed * kBytesPerSecond);
            if (due > stream.size()) due = stream.size();
            while (written < due) {
                const ssize_t n = ::write(master, stream.data() + written, due - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                } else {
                    pollfd p{master, POLLOUT, 0};
                    ::poll(&p, 1, 10);
                }
            }
        }
        // Let the worker take the rest (bounded wait).
        for (int i = 0; i < 5000 && traffic->writeCount() - before < static_cast<std::uint64_t>(frames); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::int64_t cpu1 = port.workerCpuNanoseconds();
        const std::uint64_t got = traffic->writeCount() - before;

        state.counters["frames"] = frames;
        state.counters["frames_lost"] = static_cast<double>(frames) - static_cast<double>(got);
        state.counters["worker_cpu_pct"] = (cpu0 >= 0 && cpu1 >= 0) ? 100.0 * (cpu1 - cpu0) / 1e9 / wall : -1;
        state.counters["bytes_per_s"] = static_cast<double>(stream.size()) / wall;
        state.SetIterationTime(wall);
        port.Close();
        ::close(master);
        ::close(slave);
    }
    g_logView.store(nullptr);
    g_rxDataList.store(nullptr);
}

BENCHMARK(BM_SerialReceive921600)
    ->ArgNames({"tick_ms", "body", "s"})
    ->Args({1, 30, 3})
    ->Args({16, 30, 3})
    ->Args({1, 255, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
