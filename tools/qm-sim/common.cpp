/*
 * Gathers shared helpers for a command-line tool: stop signals, strict parsing of arguments,
 * serial output and the building of binary frames. The signal handler and WriteAll share g_stop,
 * which lets a signal end a write that is waiting for a full device. OpenSerialRaw returns a
 * non-blocking descriptor, and WriteAll copes with the short and refused writes this brings. The
 * frame builders start from a zeroed buffer, put fields at fixed offsets and call FinishFrame
 * last.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/wire.h"
#include "transport/serial_line.h"
#include "sim.h"

namespace qmsim {

// This type is one that a signal handler may portably write. Nothing here resets the flag, so a
// stop is final.
volatile std::sig_atomic_t g_stop = 0;

namespace {
void OnStop(int) { g_stop = 1; }
}  // namespace

void InstallStopHandlers() {
    // The flags stay zero, without SA_RESTART, so a signal interrupts a blocking call such as poll
    // and the caller gets to look at g_stop.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ign {};
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE, which WriteAll
    // reports as false, instead of ending the process.
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "qm-sim: %s\nTry 'qm-sim --help' for more information.\n", message.c_str());
    return 2;
}

bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
    // Eighteen digits stay below the limit of long long (about 9.2e18), so the sum in the loop
    // cannot overflow. Signs are refused as non-digits, and out changes only on success.
    if (text.empty() || text.size() > 18) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParsePositive(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would reject a good
    // number.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" and stops quietly at the "x" of "10x"; the finiteness and end
    // tests refuse these.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0) return false;
    out = v;
    return true;
}

// Takes a dotted IPv4 address or "localhost"; other names are not resolved. An empty host, as in
// ":5000", fails in inet_pton, by which time out has already been overwritten.
bool ParseHostPort(const std::string& text, sockaddr_in& out) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    long long port = 0;
    if (!ParseInt(text.substr(colon + 1), 1, 65535, port)) return false;
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host == "localhost") host = "127.0.0.1";
    return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Prints its own error and returns -1 on failure; otherwise the caller owns the descriptor and
// must close it.
int OpenSerialRaw(const std::string& path, int baud) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "qm-sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    const ostrel::SerialLineResult line = ostrel::ConfigureSerialLine(fd, baud);
    if (line.failed != ostrel::SerialLineStep::kNone) {
        if (line.failed == ostrel::SerialLineStep::kReadState)
            std::fprintf(stderr, "qm-sim: %s is not a terminal: %s\n", path.c_str(), std::strerror(line.error));
        else
            std::fprintf(stderr, "qm-sim: cannot configure %s at %d baud: %s\n", path.c_str(), baud,
                         std::strerror(line.error));
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            // The flag is looked at only when the device takes no more bytes. The 100 ms limit on
            // poll bounds the delay if the signal arrives just before the wait.
            if (g_stop) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        // Some bytes may already have gone out when this is reached, so a false result can mean a
        // partly written frame.
        return false;
    }
    return true;
}

// The monotonic clock ignores changes of the system time; only differences between two readings
// are meaningful.
double NowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {
std::vector<std::uint8_t> Frame(int bodyLength) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(bodyLength + ostrel::kFrameOverhead), 0);
}
void PutF32(std::uint8_t* p, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    ostrel::WriteU32(p, u);
}
}  // namespace

std::vector<std::uint8_t> TofFrame(std::uint16_t seq, std::uint64_t tag, std::uint64_t anchor, std::uint16_t rangeCm,
                                   std::uint16_t f1, std::uint16_t f2, std::uint16_t f3, std::uint16_t c,
                                   std::uint16_t n) {
    // The body starts at offset 4, and the last field ends at offset 35, which makes 32 bytes. The
    // same length must go to Frame and FinishFrame.
    auto f = Frame(32);
    ostrel::WriteU16(&f[4], seq);
    ostrel::WriteU64(&f[6], tag);
    ostrel::WriteU64(&f[14], anchor);
    ostrel::WriteU16(&f[22], rangeCm);
    ostrel::WriteU16(&f[26], f1);
    ostrel::WriteU16(&f[28], f2);
    ostrel::WriteU16(&f[30], f3);
    ostrel::WriteU16(&f[32], c);
    ostrel::WriteU16(&f[34], n);
    ostrel::FinishFrame(f.data(), ostrel::kTypeTof, 32);
    return f;
}

std::vector<std::uint8_t> PosFloatFrame(std::uint16_t seq, std::uint64_t tag, float x, float y, float z,
                                        float azimuth) {
    auto f = Frame(26);
    ostrel::WriteU16(&f[4], seq);
    ostrel::WriteU64(&f[6], tag);
    PutF32(&f[14], x);
    PutF32(&f[18], y);
    PutF32(&f[22], z);
    PutF32(&f[26], azimuth);
    ostrel::FinishFrame(f.data(), ostrel::kTypePosFloat, 26);
    return f;
}

std::vector<std::uint8_t> HeartbeatFrame(std::uint16_t seq, std::uint64_t anchor, std::uint16_t status) {
    auto f = Frame(12);
    f[4] = static_cast<std::uint8_t>(seq >> 8);  // big-endian on the wire
    // The sequence number 0x0102 is stored as 01, then 02.
    f[5] = static_cast<std::uint8_t>(seq);
    ostrel::WriteU64(&f[6], anchor);
    ostrel::WriteU16(&f[14], status);
    ostrel::FinishFrame(f.data(), ostrel::kTypeHeartbeat, 12);
    return f;
}

std::string HexBytes(const std::uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    // Two digits and a space for each byte, so the string does not have to grow in the loop.
    s.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) s += ' ';
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

}  // namespace qmsim
