#include "transport/udp_rx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app/clock.h"
#include "protocol/dispatcher.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace ostrel {
namespace {

constexpr std::size_t kWorkerBufferBytes =
    static_cast<std::size_t>(CUdpRx::kBatch) * static_cast<std::size_t>(CUdpRx::kMessageBytes);

std::int32_t PortForEvent(std::int64_t port) {
    if (port > INT32_MAX) return INT32_MAX;
    if (port < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(port);
}

// Receive buffer asked for; the kernel caps it silently at its configured maximum.
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

}  // namespace

CUdpRx::CUdpRx() = default;

CUdpRx::~CUdpRx() { Stop(); }

int CUdpRx::threadCount() const {
    if (threadCount_ > 0) return threadCount_;
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 4u));
}

bool CUdpRx::Start(std::int64_t port) {
    if (listening()) return false;
    const std::int32_t shown = PortForEvent(port);
    auto fail = [&] {
        ReleaseResources();
        PushEvent(ClockMs(), kEventUdpOpenFailed, shown);
        return false;
    };
    // Port 0 would bind a random port nobody sends to; out-of-range values would wrap.
    if (port < 1 || port > 65535) return fail();

    socketFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd_ < 0) return fail();
    int rcvbuf = kReceiveBufferBytes;
    (void)::setsockopt(socketFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socketFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail();

    const int n = threadCount();
    states_.assign(static_cast<std::size_t>(n), WorkerState{});
    for (WorkerState& s : states_) {
        void* mem = ::mmap(nullptr, kWorkerBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return fail();
        s.buffers = static_cast<std::uint8_t*>(mem);
    }

    receiveTurns_ = std::make_unique<std::counting_semaphore<kMaxReceivers>>(std::min(n, kMaxReceivers));
    stopping_.store(false, std::memory_order_release);
    queueEmptied_.store(false, std::memory_order_relaxed);
    try {
        workers_.reserve(states_.size());
        for (WorkerState& s : states_) workers_.emplace_back(&CUdpRx::Worker, this, &s);
    } catch (const std::system_error&) {
        return fail();  // ReleaseResources stops the workers that did start
    }
    port_ = static_cast<std::uint16_t>(port);
    listening_.store(true, std::memory_order_release);
    PushEvent(ClockMs(), kEventUdpListening, shown);
    return true;
}

void CUdpRx::Stop() {
    ReleaseResources();
    listening_.store(false, std::memory_order_release);
}

void CUdpRx::ReleaseResources() {
    stopping_.store(true, std::memory_order_release);
    // Shutting the receiving side down wakes every worker blocked in recvmmsg, and every later
    // call returns at once; the workers then see the stop flag.
    if (socketFd_ >= 0) (void)::shutdown(socketFd_, SHUT_RD);
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    receiveTurns_.reset();
    for (WorkerState& s : states_) {
        if (s.buffers != nullptr) ::munmap(s.buffers, kWorkerBufferBytes);
    }
    states_.clear();
    if (socketFd_ >= 0) ::close(socketFd_);
    socketFd_ = -1;
}

void CUdpRx::Worker(WorkerState* state) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        iov[i].iov_base = state->buffers + static_cast<std::size_t>(i) * kMessageBytes;
        iov[i].iov_len = kMessageBytes;
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sock = socketFd_;
    std::counting_semaphore<kMaxReceivers>& turns = *receiveTurns_;
    for (;;) {
        // A turn to wait in recvmmsg: it blocks for the first datagram, then takes what else
        // is waiting, up to a batch. The batch is handed on after the turn is given back.
        turns.acquire();
        if (stopping_.load(std::memory_order_acquire)) {
            turns.release();
            return;
        }
        if (queueEmptied_.load(std::memory_order_relaxed)) {
            // Let datagrams gather (a stop is seen right after: recvmmsg returns at once).
            timespec pause{0, kGatherPauseUs * 1000};
            (void)::nanosleep(&pause, nullptr);
        }
        const int got = ::recvmmsg(sock, msgs, kBatch, MSG_WAITFORONE, nullptr);
        queueEmptied_.store(got < kBatch, std::memory_order_relaxed);
        turns.release();
        if (stopping_.load(std::memory_order_acquire)) return;
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0 && errno != ENOMEM && errno != ENOBUFS) return;  // the socket is broken
            continue;
        }
        for (int i = 0; i < got; ++i) {
            const std::uint32_t stamp = ClockMs();
            DispatchFrames(static_cast<const std::uint8_t*>(iov[i].iov_base),
                           static_cast<std::int32_t>(msgs[i].msg_len), stamp);
        }
        datagrams_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
}

}  // namespace ostrel
