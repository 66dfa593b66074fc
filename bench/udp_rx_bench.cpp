// UDP receive rate on loopback: several sender threads (sendmmsg) flood the receiver for a
// fixed time; reported are datagrams delivered per second through the dispatcher into the
// record queues and the share of the datagrams sent that were delivered (the rest was dropped
// by the kernel when the socket buffer was full).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/access_points.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/record_queue.h"
#include "transport/udp_rx.h"

namespace {

using namespace ostrel;

std::uint16_t StartOnFreePort(CUdpRx& rx) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        if (rx.Start(ntohs(a.sin_port))) return ntohs(a.sin_port);
    }
    return 0;
}

// Args: receiver threads, sender threads, milliseconds of traffic.
void BM_UdpReceiveLoopback(benchmark::State& state) {
    const int rxThreads = static_cast<int>(state.range(0));
    const int txThreads = static_cast<int>(state.range(1));
    const int ms = static_cast<int>(state.range(2));

    auto traffic = std::make_unique<RecordQueue>(RecordQueue::kTrafficCapacity);
    auto events = std::make_unique<RecordQueue>(RecordQueue::kEventCapacity);
    auto rxList = std::make_unique<CDataList>();
    LogViewLink link;
    link.traffic = traffic.get();
    link.events = events.get();
    g_logView.store(&link);
    g_rxDataList.store(rxList.get());

    // One 40-byte frame per datagram (type recorded only, no registry needed).
    std::uint8_t frame[40] = {};
    FinishFrame(frame, kTypeAck, 34);

    for (auto _ : state) {
        CUdpRx rx;
        rx.setThreadCount(rxThreads);
        const std::uint16_t port = StartOnFreePort(rx);
        if (port == 0) {
            state.SkipWithError("no port");
            break;
        }
        std::atomic<bool> quit{false};
        std::atomic<std::uint64_t> sent{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < txThreads; ++t) {
            senders.emplace_back([&] {
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(port);
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
                constexpr int kBatch = 64;
                mmsghdr msgs[kBatch] = {};
                iovec iov[kBatch];
                for (int i = 0; i < kBatch; ++i) {
                    iov[i].iov_base = frame;
                    iov[i].iov_len = sizeof frame;
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                std::uint64_t mine = 0;
                // Bounded: at most ~10^8 datagrams even if quit never came.
                for (int round = 0; round < 1600000 && !quit.load(std::memory_order_relaxed); ++round) {
                    int n = ::sendmmsg(fd, msgs, kBatch, 0);
                    if (n > 0) mine += static_cast<std::uint64_t>(n);
                }
                sent.fetch_add(mine);
                ::close(fd);
            });
        }
        const std::uint64_t before = rx.datagrams();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        quit.store(true);
        for (auto& t : senders) t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the socket drain
        rx.Stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::uint64_t got = rx.datagrams() - before;
        state.counters["delivered_per_s"] = static_cast<double>(got) / wall;
        state.counters["delivered_share"] = sent.load() ? static_cast<double>(got) / static_cast<double>(sent.load()) : 0;
        state.SetIterationTime(wall);
    }
    g_logView.store(nullptr);
    g_rxDataList.store(nullptr);
}

BENCHMARK(BM_UdpReceiveLoopback)
    ->ArgNames({"rx", "tx", "ms"})
    ->Args({1, 2, 2000})
    ->Args({1, 6, 2000})
    ->Args({4, 6, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
