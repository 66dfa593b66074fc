// UDP receiver: listens on every local IPv4 address at a port and hands each whole
// datagram, with one ClockMs stamp, to DispatchFrames on worker threads of its own.
//
// One socket (bound without SO_REUSEADDR/SO_REUSEPORT, so a port held by another program
// is refused), several worker threads. A worker takes a turn, blocks in recvmmsg for the
// first datagram and takes up to a batch of what else is waiting into buffers reserved at
// Start, gives the turn back and hands the batch to the dispatcher while another worker
// receives. At most kMaxReceivers workers wait in the socket at once: on loopback the sender
// wakes a waiting receiver for every datagram, so more waiters slow the senders down, while
// two receivers in the kernel take datagrams faster than one. For the same reason a receive
// that emptied the socket's queue (the workers are ahead of the traffic) lets the next one
// pause for kGatherPauseUs before it looks again: the datagrams that come meanwhile gather
// in the queue and are taken in one batch, instead of each waking a worker that waits for
// it. With no traffic the workers block in the socket, as before. Stop() shuts the
// receiving side down, which wakes every waiting worker.
// Every message buffer is 64 KiB (the largest IPv4 datagram fits, nothing is ever cut);
// the reservation is lazily committed memory, so only the bytes actually received are touched.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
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
    // while listening does nothing and returns false. Call from one thread (with Stop).
    bool Start(std::int64_t port);
    // Stops: after it returns no delivery runs and none will come. Harmless when stopped.
    // A stopped receiver may be started again.
    void Stop();
    bool listening() const { return listening_.load(std::memory_order_acquire); }
    std::uint16_t port() const { return port_; }

    // Datagrams delivered to the dispatcher so far.
    std::uint64_t datagrams() const { return datagrams_.load(std::memory_order_relaxed); }

    // Worker threads used by the next Start (default: min(4, cores)).
    void setThreadCount(int n) { threadCount_ = n < 1 ? 1 : n; }
    int threadCount() const;

    // Messages taken per recvmmsg call and the size of each message buffer.
    static constexpr int kBatch = 128;
    // Workers that may wait in recvmmsg at the same time.
    static constexpr int kMaxReceivers = 2;
    // Pause before a receive that follows one that emptied the queue, in microseconds.
    static constexpr long kGatherPauseUs = 100;
    static constexpr int kMessageBytes = 65536;

private:
    struct WorkerState {
        std::uint8_t* buffers = nullptr;  // kBatch * kMessageBytes, lazily committed
    };
    void Worker(WorkerState* state);
    void ReleaseResources();

    std::vector<std::thread> workers_;
    std::vector<WorkerState> states_;
    int socketFd_ = -1;
    std::unique_ptr<std::counting_semaphore<kMaxReceivers>> receiveTurns_;  // turns to wait in recvmmsg
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> queueEmptied_{false};  // the last receive took everything waiting
    std::atomic<std::uint64_t> datagrams_{0};
    std::uint16_t port_ = 0;
    int threadCount_ = 0;
};

}  // namespace ostrel
