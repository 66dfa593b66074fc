// Listen mode: receives the commands a console sends to a tag (UDP datagrams, or a serial
// byte stream reassembled into frames) and prints each frame as hex bytes and its text.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/text.h"
#include "protocol/render.h"
#include "protocol/wire.h"
#include "sim.h"

namespace qmsim {
namespace {

// Prints one frame: hex bytes, a tab, the frame's text as a sent frame.
void PrintFrame(const std::uint8_t* f, int n) {
    char16_t text[1024];
    int len = ostrel::RenderMessageText(f, n, 1, text, 1024);
    std::string line = HexBytes(f, static_cast<std::size_t>(n));
    line += '\t';
    if (len > 0) line += ostrel::Utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(len)));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Frame reassembly from a byte stream: magic, type, length L, then L + 2 bytes. Bytes
// outside a frame are dropped; a repeated first magic byte starts the frame again.
class Assembler {
public:
    template <typename OnFrame>
    void Feed(const std::uint8_t* bytes, int count, OnFrame&& onFrame) {
        for (int i = 0; i < count; ++i) {
            std::uint8_t b = bytes[i];
            if (n_ == 0) {
                if (b == ostrel::kMagic0) frame_[n_++] = b;
                continue;
            }
            if (n_ == 1) {
                if (b == ostrel::kMagic1) frame_[n_++] = b;
                else n_ = (b == ostrel::kMagic0) ? 1 : 0;
                continue;
            }
            frame_[n_++] = b;
            if (n_ == 4) expected_ = b + ostrel::kFrameOverhead;
            if (n_ >= 4 && n_ == expected_) {
                onFrame(frame_, n_);
                n_ = 0;
            }
        }
    }

private:
    std::uint8_t frame_[ostrel::kFrameMax] = {};
    int n_ = 0;
    int expected_ = 0;
};

}  // namespace

int RunListen(Args& args) {
    std::string udp, serial, v;
    long long baud = 115200, count = 0;
    double timeout = 0;
    while (!args.done()) {
        std::string opt = args.next();
        if (opt == "--udp-listen") {
            if (!args.value(udp)) return UsageError("--udp-listen needs a port");
        } else if (opt == "--serial") {
            if (!args.value(serial)) return UsageError("--serial needs a device path");
        } else if (opt == "--baud") {
            if (!args.value(v) || !ParseInt(v, 50, 4000000, baud)) return UsageError("--baud needs a rate");
        } else if (opt == "--count") {
            if (!args.value(v) || !ParseInt(v, 1, 1000000000LL, count)) return UsageError("--count needs a number");
        } else if (opt == "--timeout") {
            if (!args.value(v) || !ParsePositive(v, timeout)) return UsageError("--timeout needs seconds");
        } else {
            return UsageError("listen: unknown argument '" + opt + "'");
        }
    }
    if (udp.empty() == serial.empty()) return UsageError("listen needs one of --udp-listen PORT or --serial DEVICE");

    int fd = -1;
    if (!udp.empty()) {
        // PORT (on 127.0.0.1) or HOST:PORT.
        sockaddr_in addr{};
        long long port = 0;
        if (ParseInt(udp, 1, 65535, port)) {
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (!ParseHostPort(udp, addr)) {
            return UsageError("--udp-listen: '" + udp + "' is not a port");
        }
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            std::fprintf(stderr, "qm-sim: cannot listen on UDP %s: %s\n", udp.c_str(), std::strerror(errno));
            if (fd >= 0) close(fd);
            return 1;
        }
    } else {
        fd = OpenSerialRaw(serial, static_cast<int>(baud));
        if (fd < 0) return 1;
    }
    InstallStopHandlers();
    std::fprintf(stderr, "qm-sim: listening on %s\n", udp.empty() ? serial.c_str() : udp.c_str());

    const double deadline = timeout > 0 ? NowSeconds() + timeout : 0;
    long long frames = 0;
    Assembler assembler;
    auto onFrame = [&](const std::uint8_t* f, int n) {
        PrintFrame(f, n);
        ++frames;
    };
    std::uint8_t buf[65536];
    int status = 0;
    while (!g_stop && (count == 0 || frames < count)) {
        int waitMs = 200;
        if (deadline > 0) {
            double left = deadline - NowSeconds();
            if (left <= 0) {
                status = 1;
                break;
            }
            if (left * 1000 < waitMs) waitMs = static_cast<int>(left * 1000) + 1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, waitMs);
        if (r <= 0) continue;
        if (!udp.empty()) {
            for (;;) {
                ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got < 0) break;
                // Whole frames in the datagram; anything else is printed as it came.
                const std::uint8_t* q = buf;
                ssize_t left = got;
                while (left >= ostrel::kFrameMin && q[0] == ostrel::kMagic0 && q[1] == ostrel::kMagic1 &&
                       q[3] + ostrel::kFrameOverhead <= left) {
                    int n = q[3] + ostrel::kFrameOverhead;
                    onFrame(q, n);
                    q += n;
                    left -= n;
                }
                if (left > 0) {
                    std::printf("%s\t(不完整的报文)\n", HexBytes(q, static_cast<std::size_t>(left)).c_str());
                    std::fflush(stdout);
                }
                if (count != 0 && frames >= count) break;
            }
        } else {
            if (p.revents & POLLIN) {
                ssize_t got = read(fd, buf, sizeof buf);
                if (got > 0) assembler.Feed(buf, static_cast<int>(got), onFrame);
                else if (got < 0 && errno != EAGAIN && errno != EINTR) p.revents |= POLLHUP;
            }
            if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
                std::fprintf(stderr, "qm-sim: %s hung up\n", serial.c_str());
                status = 1;
                break;
            }
        }
    }
    close(fd);
    std::fprintf(stderr, "qm-sim: frames=%lld\n", frames);
    if (count != 0 && frames >= count) return 0;
    return status;
}

}  // namespace qmsim
