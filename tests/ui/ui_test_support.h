// Helpers of the widget tests: a private settings file, event reading, a free UDP port,
// a UDP sender on 127.0.0.1.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clock.h"
#include "app/paths.h"
#include "records/record_queue.h"

namespace ostrel::uitest {

// A settings file in a fresh temporary directory, chosen as the console's settings file.
class TempSettings {
public:
    explicit TempSettings(const std::string& content) {
        char tmpl[] = "/tmp/ostrel-ui-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = d;
        path_ = dir_ + "/ostrel.ini";
        std::ofstream(path_) << content;
        SetSettingsFilePath(path_);
        ClockMs();
    }
    ~TempSettings() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

inline std::vector<EventPayload> EventsOf(const RecordQueue& q) {
    std::vector<EventPayload> out;
    for (std::uint32_t i = 0; i < q.heldCount(); ++i) {
        RecordSlot s;
        if (!ReadRecord(&q, i, s)) continue;
        EventPayload e;
        std::memcpy(&e, s.payload, sizeof e);
        out.push_back(e);
    }
    return out;
}

inline int CountEvents(const RecordQueue& q, int code) {
    int n = 0;
    for (const EventPayload& e : EventsOf(q)) n += e.code == code;
    return n;
}

// A UDP socket bound to 0.0.0.0 on an ephemeral port, without address sharing (so that a
// second bind of the port fails). The port stays taken while the object lives.
class UdpHolder {
public:
    UdpHolder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind failed";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago (taken and released again).
inline int FreeUdpPort() {
    UdpHolder h;
    return h.port();
}

// Sends datagrams to 127.0.0.1:port.
class UdpSender {
public:
    explicit UdpSender(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    ~UdpSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

}  // namespace ostrel::uitest
