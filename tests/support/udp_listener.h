// A UDP socket on 127.0.0.1 with an ephemeral port, for tests that check what was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace ostrel::testing {

class UdpListener {
public:
    using Bytes = std::vector<std::uint8_t>;

    UdpListener() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpListener() { close(fd_); }
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    std::uint16_t port() const { return port_; }

    // The next datagram within timeoutMs, or empty; `fromPort` gets the sender's port.
    Bytes Receive(int timeoutMs, std::uint16_t* fromPort = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return {};
        std::uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return {};
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return Bytes(buf, buf + n);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ostrel::testing
