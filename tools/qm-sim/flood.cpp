// Flood mode: a fixed count of datagrams as fast as possible (or at a set rate), sent in
// sendmmsg batches from several threads.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "protocol/wire.h"
#include "sim.h"

namespace qmsim {
namespace {

constexpr int kBatch = 64;

struct FloodJob {
    sockaddr_in dest{};
    std::uint64_t count = 0;
    int framesPerDatagram = 1;
    double rate = 0;  // datagrams per second for this thread; 0: unlimited
    std::uint16_t firstSequence = 0;
    std::uint64_t tag = 0x2B01;
    std::uint64_t sent = 0;
    bool failed = false;
};

void Flood(FloodJob& job) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&job.dest), sizeof job.dest) != 0) {
        job.failed = true;
        if (fd >= 0) close(fd);
        return;
    }
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    const std::vector<std::uint8_t> frame = PosFloatFrame(0, job.tag, 1.0f, 2.0f, 0.3f, 0.0f);
    const std::size_t frameSize = frame.size();
    const std::size_t datagramSize = frameSize * static_cast<std::size_t>(job.framesPerDatagram);
    std::vector<std::uint8_t> buffers(datagramSize * kBatch);
    for (int b = 0; b < kBatch; ++b)
        for (int k = 0; k < job.framesPerDatagram; ++k)
            std::memcpy(&buffers[datagramSize * b + frameSize * k], frame.data(), frameSize);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (int b = 0; b < kBatch; ++b) {
        iov[b].iov_base = &buffers[datagramSize * b];
        iov[b].iov_len = datagramSize;
        msgs[b].msg_hdr.msg_iov = &iov[b];
        msgs[b].msg_hdr.msg_iovlen = 1;
    }

    // With a rate, small batches keep the pace even.
    int batch = kBatch;
    if (job.rate > 0) {
        batch = static_cast<int>(job.rate / 2000.0);
        if (batch < 1) batch = 1;
        if (batch > kBatch) batch = kBatch;
    }
    std::uint16_t seq = job.firstSequence;
    const double start = NowSeconds();
    while (job.sent < job.count && !g_stop) {
        int n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(batch), job.count - job.sent));
        // Every frame gets its own sequence number.
        for (int b = 0; b < n; ++b) {
            for (int k = 0; k < job.framesPerDatagram; ++k) {
                std::uint8_t* f = &buffers[datagramSize * b + frameSize * k];
                ostrel::WriteU16(f + 4, seq++);
                ostrel::FinishFrame(f, ostrel::kTypePosFloat, static_cast<std::uint8_t>(frameSize - 6));
            }
        }
        int done = 0;
        while (done < n && !g_stop) {
            int r = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
            if (r > 0) {
                done += r;
            } else if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED)) {
                // ECONNREFUSED reports an earlier datagram nobody took (no listener yet); it
                // clears the socket's error and this one was not sent: send it again.
                if (errno == ENOBUFS || errno == EAGAIN) std::this_thread::yield();
            } else {
                job.failed = true;
                close(fd);
                return;
            }
        }
        job.sent += static_cast<std::uint64_t>(done);
        if (job.rate > 0) {
            double due = start + static_cast<double>(job.sent) / job.rate;
            double wait = due - NowSeconds();
            if (wait > 0) {
                timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
                nanosleep(&ts, nullptr);
            }
        }
    }
    close(fd);
}

}  // namespace

int RunFlood(Args& args) {
    std::string udp, v;
    long long count = -1, threads = 2, perDatagram = 1;
    double rate = 0;
    while (!args.done()) {
        std::string opt = args.next();
        if (opt == "--udp") {
            if (!args.value(udp)) return UsageError("--udp needs HOST:PORT");
        } else if (opt == "--count") {
            if (!args.value(v) || !ParseInt(v, 1, 1000000000000LL, count)) return UsageError("--count needs a number");
        } else if (opt == "--threads") {
            if (!args.value(v) || !ParseInt(v, 1, 64, threads)) return UsageError("--threads needs 1 to 64");
        } else if (opt == "--frames-per-datagram") {
            if (!args.value(v) || !ParseInt(v, 1, 40, perDatagram))
                return UsageError("--frames-per-datagram needs 1 to 40");
        } else if (opt == "--rate") {
            if (!args.value(v) || !ParsePositive(v, rate)) return UsageError("--rate needs datagrams per second");
        } else {
            return UsageError("flood: unknown argument '" + opt + "'");
        }
    }
    sockaddr_in dest{};
    if (udp.empty()) return UsageError("flood needs --udp HOST:PORT");
    if (!ParseHostPort(udp, dest)) return UsageError("--udp: '" + udp + "' is not HOST:PORT");
    if (count < 0) return UsageError("flood needs --count N");
    if (threads > count) threads = count;
    InstallStopHandlers();

    std::vector<FloodJob> jobs(static_cast<std::size_t>(threads));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].dest = dest;
        jobs[i].count = static_cast<std::uint64_t>(count) / jobs.size() +
                        (i < static_cast<std::uint64_t>(count) % jobs.size() ? 1 : 0);
        jobs[i].framesPerDatagram = static_cast<int>(perDatagram);
        jobs[i].rate = rate > 0 ? rate / static_cast<double>(jobs.size()) : 0;
        jobs[i].tag = 0x2B01 + i;
        jobs[i].firstSequence = static_cast<std::uint16_t>(i * 7919);
    }
    const double start = NowSeconds();
    std::vector<std::thread> workers;
    for (auto& job : jobs) workers.emplace_back([&job] { Flood(job); });
    for (auto& w : workers) w.join();
    const double seconds = NowSeconds() - start;

    std::uint64_t sent = 0;
    bool failed = false;
    for (const auto& job : jobs) {
        sent += job.sent;
        failed = failed || job.failed;
    }
    std::printf("datagrams=%llu frames=%llu seconds=%.6f rate=%.0f\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(sent * static_cast<std::uint64_t>(perDatagram)), seconds,
                seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
    std::fflush(stdout);
    if (failed) {
        std::fprintf(stderr, "qm-sim: a sender failed: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace qmsim
