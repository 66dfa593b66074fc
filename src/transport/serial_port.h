// Serial transport: a POSIX serial device (raw 8N1, RTS held on, exclusive use) with a
// worker thread that sleeps in poll() on the port and an eventfd, reads what is waiting in
// chunks and assembles frames; one pending frame to write.
//
// Frame assembly and the dispatcher run on the worker thread (the dispatcher, the record
// queues and the byte lists are safe for concurrent writers), so no byte crosses to the
// user-interface thread one message at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

// Frame assembly from the byte stream: magic 0x51 0x4D, type, length L, then L + 2 bytes.
// Every byte goes into the received-bytes list (g_rxDataList) in arrival order; each complete
// frame is handed to DispatchFrames (which records it again, whole) right after its last
// byte was listed, with a ClockMs stamp taken when that byte arrived (one stamp per Feed).
// A byte that cannot start a frame is dropped; a repeated first magic byte restarts the
// frame (it is not lost with the frame after it). No checksum test and no time-out here.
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

    // Opens and configures the device (closing an earlier one first, after ending its
    // worker). portNumber only labels the events ("COM%d"). The device is opened
    // non-blocking, without becoming the controlling terminal, for exclusive use (TIOCEXCL
    // and an advisory lock), in raw 8N1 at `baud` (any rate), RTS held on where the device
    // has modem lines. Events, each with the port number and errno:
    //   -2 the device cannot be opened or is in use: returns false, nothing stays open;
    //   -5 the line state cannot be read, -6 the rate is not a positive number,
    //   -7 the device refuses the line state: the port stays open and Open returns true.
    // (-3 and -4 belong to settings that POSIX devices do not have; they are never raised.)
    // Call from one thread (with StartWorker, Close and the destructor).
    bool Open(const std::string& devicePath, int portNumber, int baud);
    // Starts the worker thread; false when no port is open or it could not be created.
    // workerAlive() is true as soon as this returns true.
    bool StartWorker();
    // Ends the worker (if running) and closes the device. Safe to call repeatedly.
    void Close();

    // Hands one frame (1..512 bytes) to the worker; a frame not yet taken is replaced.
    // The worker discards output still queued in the driver (never received bytes) and
    // writes the frame. Returns false when no port is open. Callable from any thread.
    bool Write(const std::uint8_t* frame, int count);

    // The device is open. Becomes false by itself when the device goes away.
    bool isOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }
    // The worker runs. When the device disappears or hangs up (adapter pulled, other end of
    // a pseudo-terminal closed) the worker pushes event -14 (port number, errno or 0),
    // closes the device and ends: workerAlive() and isOpen() become false, and Open may be
    // called again.
    bool workerAlive() const { return workerAlive_.load(std::memory_order_acquire); }
    int portNumber() const { return portNumber_; }
    const std::string& devicePath() const { return path_; }

    // Bytes read from the device so far (since construction).
    std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
    // Frames handed completely to the device driver so far.
    std::uint64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
    // CPU time used by the running worker thread in nanoseconds (-1 when none runs).
    std::int64_t workerCpuNanoseconds() const;

    // Bytes taken from the device per read() call.
    static constexpr int kReadChunk = 4096;

private:
    void Worker();
    void Lost(int error);

    std::string path_;
    int portNumber_ = 0;
    std::atomic<int> fd_{-1};
    int wakeFd_ = -1;  // eventfd: write requests and shutdown
    std::thread thread_;
    std::atomic<bool> workerAlive_{false};
    std::atomic<bool> shutdown_{false};
    std::mutex lock_;  // guards the pending frame
    std::uint8_t writeBuffer_[512] = {};
    int writeLength_ = 0;
    bool writePending_ = false;
    CCommRxTxB assembler_;
    std::atomic<std::uint64_t> bytesRead_{0};
    std::atomic<std::uint64_t> framesWritten_{0};
};

// Number shown as "COM%d" for a device path: its trailing decimal digits (0 when none).
int SerialPortNumber(const std::string& devicePath);

// The output rate a serial device reports (termios2), or -1 (tests and diagnostics).
int SerialDeviceRate(int fd);

// Baud rates offered by the panel, in order; 115200 is the default.
inline constexpr int kBaudRates[16] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                                       19200, 38400, 57600, 115200, 230400, 380400, 460800, 921600};

}  // namespace ostrel
