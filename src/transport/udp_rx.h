// UDP receiver: listens on every local IPv4 address at a port and hands each whole
// datagram, with one ClockMs stamp, to DispatchFrames on worker threads of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace ostrel {

class CUdpRx {
public:
    CUdpRx();
    ~CUdpRx();  // stops
    CUdpRx(const CUdpRx&) = delete;
    CUdpRx& operator=(const CUdpRx&) = delete;

    // Starts listening on 0.0.0.0:port (the address is not shared with other sockets).
    // `port` is the number as read from the port text; a value outside 1..65535 is refused.
    // Pushes event 5 (listening) or -8 (failed) with the port as value 1. A second start
    // while listening does nothing and returns false.
    bool Start(std::int64_t port);
    // Stops: after it returns no delivery runs and none will come. Harmless when stopped.
    void Stop();
    bool listening() const { return listening_.load(std::memory_order_acquire); }
    std::uint16_t port() const { return port_; }

    // Datagrams delivered to the dispatcher so far.
    std::uint64_t datagrams() const { return datagrams_.load(std::memory_order_relaxed); }

    // Worker threads used by the next Start (default: a few, at most the cores).
    void setThreadCount(int n) { threadCount_ = n < 1 ? 1 : n; }

private:
    void Worker(int fd);

    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    int stopFd_ = -1;  // eventfd that wakes the workers for shutdown
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> datagrams_{0};
    std::uint16_t port_ = 0;
    int threadCount_ = 0;
};

}  // namespace ostrel
