// Traffic simulator: shared pieces of its three modes.
#pragma once
#include <netinet/in.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace qmsim {

// Set by SIGINT/SIGTERM (the handler only stores this flag).
extern volatile std::sig_atomic_t g_stop;
void InstallStopHandlers();

// Command-line words after the mode name, read option by option.
class Args {
public:
    Args(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) words_.emplace_back(argv[i]);
    }
    bool done() const { return pos_ >= words_.size(); }
    const std::string& next() { return words_[pos_++]; }
    // The value of the option just read; false when it is missing.
    bool value(std::string& out) {
        if (done()) return false;
        out = next();
        return true;
    }

private:
    std::vector<std::string> words_;
    std::size_t pos_ = 0;
};

// Prints "qm-sim: <message>" and the help hint to stderr; returns 2.
int UsageError(const std::string& message);

// Whole decimal number within [lo, hi].
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out);
// Positive finite decimal number (e.g. a rate or a duration).
bool ParsePositive(const std::string& text, double& out);
// "HOST:PORT" with an IPv4 host (dotted, or "localhost").
bool ParseHostPort(const std::string& text, sockaddr_in& out);

// Opens a serial device (or pseudo-terminal) in raw 8N1 mode at the given rate; -1 on
// failure (message printed).
int OpenSerialRaw(const std::string& path, int baud);

// Writes all bytes to a blocking or non-blocking descriptor (waits while it is full); false
// on error or when a stop was requested while waiting.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);

// Seconds of the monotonic clock.
double NowSeconds();

// Frame builders (the whole frame, checksum included).
std::vector<std::uint8_t> TofFrame(std::uint16_t seq, std::uint64_t tag, std::uint64_t anchor, std::uint16_t rangeCm,
                                   std::uint16_t f1, std::uint16_t f2, std::uint16_t f3, std::uint16_t c,
                                   std::uint16_t n);
std::vector<std::uint8_t> PosFloatFrame(std::uint16_t seq, std::uint64_t tag, float x, float y, float z,
                                        float azimuth);
std::vector<std::uint8_t> HeartbeatFrame(std::uint16_t seq, std::uint64_t anchor, std::uint16_t status);

// Upper-case hexadecimal bytes separated by blanks.
std::string HexBytes(const std::uint8_t* data, std::size_t size);

int RunScenario(Args& args);
int RunFlood(Args& args);
int RunListen(Args& args);

}  // namespace qmsim
