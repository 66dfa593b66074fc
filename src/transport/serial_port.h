// Serial transport: a POSIX serial device (raw 8N1, RTS held on, exclusive use) with a
// worker thread that sleeps in poll() on the port and an eventfd, reads what is waiting in
// chunks and assembles frames; one pending frame to write.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

// Frame assembly from the byte stream: magic 0x51 0x4D, type, length L, then L + 2 bytes.
// Every byte goes into the received-bytes list (g_rxDataList) first. Each complete frame is
// handed to DispatchFrames with a ClockMs stamp taken when its last byte arrived.
// A repeated first magic byte restarts the frame (it is not lost with the frame after it).
class CCommRxTxB {
public:
    void Feed(const std::uint8_t* bytes, int count);
    void Reset();
    int pendingCount() const { return count_; }

private:
    std::uint8_t frame_[512] = {};
    int count_ = 0;
    int expected_ = -1;
};

class CQmCommPort {
public:
    CQmCommPort();
    ~CQmCommPort();  // ends the worker, closes the device, clears g_commPort if it points here
    CQmCommPort(const CQmCommPort&) = delete;
    CQmCommPort& operator=(const CQmCommPort&) = delete;

    // Opens and configures the device. portNumber only labels the events ("COM%d").
    // Pushes -2 (cannot open, with errno) and returns false; -3..-7 for configuration
    // failures after which the port stays open (returns true).
    bool Open(const std::string& devicePath, int portNumber, int baud);
    // Starts the worker thread; false when it could not be created.
    bool StartWorker();
    // Ends the worker (if running) and closes the device. Safe to call repeatedly.
    void Close();

    // Hands one frame (at most 512 bytes) to the worker; a frame not yet written is replaced.
    // Returns false when no port is open.
    bool Write(const std::uint8_t* frame, int count);

    bool isOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }
    bool workerAlive() const { return workerAlive_.load(std::memory_order_acquire); }
    int portNumber() const { return portNumber_; }
    const std::string& devicePath() const { return path_; }

    // Bytes read from the device so far.
    std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

private:
    void Worker();

    std::string path_;
    int portNumber_ = 0;
    std::atomic<int> fd_{-1};
    int wakeFd_ = -1;  // eventfd: write requests and shutdown
    std::thread thread_;
    std::atomic<bool> workerAlive_{false};
    std::atomic<bool> shutdown_{false};
    std::mutex lock_;  // guards the pending frame and the descriptor during configuration and writes
    std::uint8_t writeBuffer_[512] = {};
    int writeLength_ = 0;
    bool writePending_ = false;
    CCommRxTxB assembler_;
    std::atomic<std::uint64_t> bytesRead_{0};
};

// Number shown as "COM%d" for a device path: its trailing decimal digits (0 when none).
int SerialPortNumber(const std::string& devicePath);

// Baud rates offered by the panel, in order; 115200 is the default.
inline constexpr int kBaudRates[16] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                                       19200, 38400, 57600, 115200, 230400, 380400, 460800, 921600};

}  // namespace ostrel
