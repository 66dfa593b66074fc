// udp-sink: the smallest UDP receiver that can be built (recvmmsg batches, nothing done with the
// data but counting), as the machine's reference for the console's UDP throughput.
//   udp-sink --port P [--threads T] [--idle-ms M] [--max-seconds S]
//   udp-sink --free-port        prints a UDP port that is free at the moment
// Runs until no datagram arrived for M ms after the first one (default 1000), S seconds in all
// (default 120), or SIGINT/SIGTERM; then prints "datagrams=N bytes=B seconds=T" (first to last).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set by the signal handler, or by main when a time limit ends the run. The loops poll it, and
// sig_atomic_t is a type that a handler may write.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_datagrams{0};
std::atomic<std::uint64_t> g_bytes{0};
// Zero in either time means that no datagram has arrived yet. The first is set once, the last by
// each batch.
std::atomic<std::int64_t> g_firstNs{0};
std::atomic<std::int64_t> g_lastNs{0};

// Steady time cannot jump when the wall clock is set; its values are good only for differences.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs in each worker on the same socket, where the kernel gives a datagram to just one of them.
// Buffers are per thread, 64 times 2048 bytes; a longer datagram is cut off and counts as 2048
// bytes.
void Receive(int fd) {
    constexpr int kBatch = 64;
    constexpr int kSize = 2048;
    std::vector<std::uint8_t> buffers(static_cast<std::size_t>(kBatch) * kSize);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!g_stop) {
        // The headers are set up anew for each call, because recvmmsg writes lengths and flags
        // back into them.
        for (int i = 0; i < kBatch; ++i) {
            iov[i].iov_base = &buffers[static_cast<std::size_t>(i) * kSize];
            iov[i].iov_len = kSize;
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Blocks for the first datagram (up to the socket's 100 ms time-out), then takes what waits.
        int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        // A time-out or an interrupting signal ends up here and leads back to the check of g_stop.
        if (got <= 0) continue;
        std::uint64_t bytes = 0;
        // Summed locally so that the shared counters are touched once per batch: three datagrams
        // of 40 bytes add 3 and 120.
        for (int i = 0; i < got; ++i) bytes += msgs[i].msg_len;
        std::int64_t now = NowNs();
        // The exchange succeeds only while g_firstNs is still 0, so a single batch sets it. A
        // failed exchange overwrites the expected value, hence a fresh zero each time.
        std::int64_t zero = 0;
        g_firstNs.compare_exchange_strong(zero, now);
        g_lastNs.store(now, std::memory_order_relaxed);
        g_datagrams.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

// Returns the exit status 2 for main to pass on; a failed bind gives 1. Messages go to stderr,
// leaving stdout to the results.
int Usage(const char* message) {
    std::fprintf(stderr, "udp-sink: %s\nusage: udp-sink --port P [--threads T] [--idle-ms M] [--max-seconds S]\n"
                         "       udp-sink --free-port\n",
                 message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, threads = 1;
    long idleMs = 1000;
    double maxSeconds = 120;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument by advancing i. When there is none, the option becomes
        // 0, which the range checks after the loop reject.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--free-port") {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            // The zeroed address asks for port 0, so the kernel picks a free one and getsockname
            // tells which.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            std::printf("%d\n", ntohs(addr.sin_port));
            close(fd);
            return 0;
        } else if (a == "--port") {
            const char* v = value();
            port = v ? std::atoi(v) : 0;
        } else if (a == "--threads") {
            const char* v = value();
            threads = v ? std::atoi(v) : 0;
        } else if (a == "--idle-ms") {
            const char* v = value();
            idleMs = v ? std::atol(v) : 0;
        } else if (a == "--max-seconds") {
            const char* v = value();
            maxSeconds = v ? std::atof(v) : 0;
        } else {
            return Usage("unknown argument");
        }
    }
    if (port < 1 || port > 65535) return Usage("--port needs 1 to 65535");
    if (threads < 1 || threads > 64 || idleMs < 1 || maxSeconds <= 0) return Usage("bad value");

    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Linux silently limits the request to net.core.rmem_max, so the real buffer may be smaller.
    int rcvbuf = 8 * 1024 * 1024;  // what the console asks for
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Without this time-out of 100000 microseconds a worker on a quiet socket would never look at
    // g_stop again, and the join below would hang.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "udp-sink: cannot bind port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    // Printed only after the bind: from here on datagrams queue in the socket, even before the
    // workers run.
    std::fprintf(stderr, "udp-sink: ready on port %d\n", port);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(Receive, fd);
    const std::int64_t start = NowNs();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::int64_t now = NowNs();
        std::int64_t last = g_lastNs.load(std::memory_order_relaxed);
        // The idle limit starts with the first datagram; 1000 ms become 1000000000 ns. As last is
        // read after now, it can be slightly newer, and the signed difference is then negative and
        // ends nothing.
        if (last != 0 && now - last > idleMs * 1000000) break;
        // Also ends a run in which nothing ever arrives.
        if (now - start > static_cast<std::int64_t>(maxSeconds * 1e9)) break;
    }
    g_stop = 1;
    // Join before closing, so that no worker still receives on the descriptor, and before reading
    // the totals, which are final only then.
    for (auto& w : workers) w.join();
    close(fd);
    // Excludes the idle wait at the end. It is 0 when nothing or only one batch came in.
    double seconds = static_cast<double>(g_lastNs.load() - g_firstNs.load()) * 1e-9;
    std::printf("datagrams=%llu bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(g_datagrams.load()),
                static_cast<unsigned long long>(g_bytes.load()), seconds);
    return 0;
}
