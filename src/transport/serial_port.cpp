/*
 * Runs a serial port with one worker thread that does the reading, frame assembly and writing.
 * Open prepares the descriptors, StartWorker starts the loop, and Close stops it before anything
 * is closed. Received chunks go through Feed, which passes complete frames to DispatchFrames on
 * the worker thread. Output takes the other way: Write leaves a frame in a one-place buffer under
 * lock_ and signals an eventfd, and the worker copies it out and sends it. If the device fails,
 * the worker closes it itself through Lost.
 */
#include "transport/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "app/access_points.h"
#include "app/clock.h"
#include "protocol/dispatcher.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/event_text.h"
#include "records/record_queue.h"
#include "transport/serial_line.h"

namespace ostrel {
namespace {

// Gathering window of the worker under a sustained stream.
constexpr int kGatherMs = 4;
constexpr std::int64_t kGatherNs = std::int64_t{kGatherMs} * 1000000;

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frame assembly

void CCommRxTxB::Reset() {
    // expected_ is -1 until the length byte is known, so no byte count can match it before then.
    count_ = 0;
    expected_ = -1;
}

// Keeps a partial frame in frame_ between calls, so a frame may be split over reads at any byte.
// The list gets bytes in runs, not singly: each run ends with a completed frame, and the rest
// follows after the loop.
void CCommRxTxB::Feed(const std::uint8_t* bytes, int count) {
    if (bytes == nullptr || count <= 0) return;
    CDataList* rx = g_rxDataList.load(std::memory_order_acquire);
    int listed = 0;  // bytes[0, listed) are in the received-bytes list already
    bool stamped = false;
    std::uint32_t stamp = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (count_ == 0) {
            if (b != kMagic0) continue;  // cannot start a frame: dropped
        } else if (count_ == 1) {
            if (b != kMagic1) {
                // A repeated first magic byte may be the start of the real frame: keep it as
                // the new first byte. Anything else ends the attempt.
                if (b != kMagic0) count_ = 0;
                // For the bytes 51 51 4D the second 51 leaves count_ at 1, and 4D then completes
                // the magic.
                continue;
            }
        } else if (count_ == 3) {
            // The fourth byte is the length L. With L = 10, the layout of four leading bytes and L
            // + 2 more gives a frame of 16 bytes.
            expected_ = b + kFrameOverhead;
        }
        frame_[count_++] = b;
        if (count_ == expected_) {
            // Listed before the dispatch, so that the raw bytes of a frame are in the list by the
            // time its handling starts.
            if (rx != nullptr) rx->PushBytes(bytes + listed, i + 1 - listed);
            listed = i + 1;
            if (!stamped) {
                stamp = ClockMs();
                stamped = true;
            }
            DispatchFrames(frame_, expected_, stamp);
            count_ = 0;
            expected_ = -1;
        }
    }
    if (rx != nullptr && listed < count) rx->PushBytes(bytes + listed, count - listed);
}

// ---------------------------------------------------------------------------------------------
// Port

CQmCommPort::CQmCommPort() = default;

CQmCommPort::~CQmCommPort() {
    Close();
    // The exchange needs a variable it can overwrite; g_commPort is left alone when it points to
    // another port.
    CQmCommPort* self = this;
    g_commPort.compare_exchange_strong(self, nullptr);
}

// The path and port number are replaced even if the open then fails. The assembler can be reset
// without a lock because Close has already joined the worker that uses it.
bool CQmCommPort::Open(const std::string& devicePath, int portNumber, int baud) {
    Close();
    path_ = devicePath;
    portNumber_ = portNumber;
    assembler_.Reset();
    {
        std::lock_guard<std::mutex> g(lock_);
        writePending_ = false;
        writeLength_ = 0;
    }

    auto openFailed = [&](int fd, int error) {
        if (fd >= 0) ::close(fd);
        PushEvent(ClockMs(), kEventSerialFileFailed, portNumber, error);
        return false;
    };
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return openFailed(-1, errno);
    // Exclusive use: no further open of the terminal (TIOCEXCL), and no second user that
    // honours the advisory lock (this also holds for privileged users, whom TIOCEXCL lets in).
    (void)::ioctl(fd, TIOCEXCL);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the cleanup calls that follow may change errno.
        const int e = errno;
        (void)::ioctl(fd, TIOCNXCL);
        return openFailed(fd, e);
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const int e = errno;
        (void)::ioctl(fd, TIOCNXCL);
        return openFailed(fd, e);
    }

    const SerialLineResult line = ConfigureSerialLine(fd, baud);
    switch (line.failed) {
        case SerialLineStep::kNone:
            break;
        case SerialLineStep::kReadState:
            PushEvent(ClockMs(), kEventSerialStateReadFailed, portNumber, line.error);
            break;
        case SerialLineStep::kBuildState:
            PushEvent(ClockMs(), kEventSerialDcbFailed, portNumber, line.error);
            break;
        case SerialLineStep::kWriteState:
            PushEvent(ClockMs(), kEventSerialStateWriteFailed, portNumber, line.error);
            break;
    }
    // Pseudo-terminals and some adapters have no modem lines: not a failure.
    (void)RaiseSerialRts(fd);
    FlushSerialBoth(fd);

    // Both descriptors are set under lock_, so a concurrent Write, which checks them under the
    // same lock, does not find the port open without its eventfd.
    std::lock_guard<std::mutex> g(lock_);
    wakeFd_ = wake;
    fd_.store(fd, std::memory_order_release);
    return true;
}

bool CQmCommPort::StartWorker() {
    if (!isOpen() || workerAlive()) return false;
    // Assigning to a std::thread that is still joinable would terminate the program, even if its
    // function has returned.
    if (thread_.joinable()) thread_.join();
    shutdown_.store(false, std::memory_order_release);
    // Set before the thread exists: a worker that fails at once clears the flag, and setting it
    // afterwards would mark a dead worker as alive.
    workerAlive_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread(&CQmCommPort::Worker, this);
    } catch (const std::system_error&) {
        workerAlive_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

// Must not be called on the worker thread, which cannot join itself. The join also collects a
// worker that already ended through Lost.
void CQmCommPort::Close() {
    if (thread_.joinable()) {
        // The flag goes first and the signal second, so the worker finds the flag set when it
        // wakes.
        shutdown_.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        ssize_t w = ::write(wakeFd_, &one, sizeof one);
        (void)w;
        thread_.join();
    }
    workerAlive_.store(false, std::memory_order_release);
    // Close and Lost both take the descriptor by exchange, so only one of them gets it and it is
    // closed once.
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        (void)::ioctl(fd, TIOCNXCL);
        ::close(fd);  // also releases the advisory lock
    }
    // Write signals the eventfd while holding this lock, so the descriptor cannot be closed under
    // it.
    std::lock_guard<std::mutex> g(lock_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

// True means the frame was stored, not sent. It is accepted without a running worker too and then
// waits for one; a later Open discards it.
bool CQmCommPort::Write(const std::uint8_t* frame, int count) {
    if (frame == nullptr || count <= 0 || count > static_cast<int>(sizeof writeBuffer_)) return false;
    std::lock_guard<std::mutex> g(lock_);
    if (!isOpen() || wakeFd_ < 0) return false;
    std::memcpy(writeBuffer_, frame, static_cast<std::size_t>(count));
    writeLength_ = count;
    writePending_ = true;
    const std::uint64_t one = 1;
    ssize_t w = ::write(wakeFd_, &one, sizeof one);
    (void)w;
    return true;
}

// Uses the thread's own CPU clock, so time asleep in poll does not count.
std::int64_t CQmCommPort::workerCpuNanoseconds() const {
    if (!workerAlive()) return -1;
    clockid_t cid;
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &cid) != 0) return -1;
    timespec ts{};
    if (clock_gettime(cid, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs on the worker, which must return right afterwards because its descriptor is closed. The
// eventfd and the joinable thread are left for Close.
void CQmCommPort::Lost(int error) {
    PushEvent(ClockMs(), kEventSerialLost, portNumber_, error);
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        (void)::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
    workerAlive_.store(false, std::memory_order_release);
}

void CQmCommPort::Worker() {
    pthread_setname_np(pthread_self(), "serial-rx");
    // A local copy is enough: the descriptor is closed only by Lost on this thread or by Close
    // after the join.
    const int fd = fd_.load(std::memory_order_acquire);
    int wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        wake = wakeFd_;
    }
    std::uint8_t in[kReadChunk];
    // A private copy of the frame, so that writing to the device does not hold lock_.
    std::uint8_t out[sizeof writeBuffer_];
    int outLength = 0;
    int outDone = 0;
    // Far enough back that the first read never counts as a stream; halved so that now - lastData
    // cannot overflow.
    std::int64_t lastData = INT64_MIN / 2;
    for (;;) {
        pollfd p[2];
        p[0].fd = fd;
        // POLLOUT is asked for only while output is left over. An idle port is nearly always
        // writable, and poll would return without pause.
        p[0].events = static_cast<short>(POLLIN | (outDone < outLength ? POLLOUT : 0));
        p[0].revents = 0;
        p[1].fd = wake;
        p[1].events = POLLIN;
        p[1].revents = 0;
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Lost(errno);
            return;
        }
        // Reading sets the counter back to zero, otherwise poll would keep returning. Several
        // requests add up in the counter and are cleared by one read.
        if (p[1].revents & POLLIN) {
            std::uint64_t v;
            ssize_t r = ::read(wake, &v, sizeof v);
            (void)r;
        }
        if (shutdown_.load(std::memory_order_acquire)) break;

        // Receive what is waiting. After a hang-up, read on until the device reports the end.
        const short rev = p[0].revents;
        if (rev & POLLNVAL) {
            Lost(EBADF);
            return;
        }
        const bool hungUp = (rev & (POLLHUP | POLLERR)) != 0;
        if (rev & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                const ssize_t n = ::read(fd, in, sizeof in);
                if (n > 0) {
                    bytesRead_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                    assembler_.Feed(in, static_cast<int>(n));
                    // A read shorter than 4096 bytes has emptied the driver, which saves a further
                    // call just to get EAGAIN. A full chunk leads to another read.
                    if (!hungUp && n < static_cast<ssize_t>(sizeof in)) break;  // drained
                    if (shutdown_.load(std::memory_order_acquire)) break;
                    continue;
                }
                if (n == 0) {  // end of file: the line was hung up
                    Lost(0);
                    return;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    // A hang-up or error stays set in poll, so waiting again would spin; the port
                    // is given up instead.
                    if (hungUp) {
                        Lost(EIO);
                        return;
                    }
                    break;
                }
                Lost(errno);
                return;
            }
            // Under a sustained stream (data again within the gathering window) let the
            // driver collect bytes for a moment before the next read: one wake-up per window
            // instead of one per driver delivery. A write request or shutdown ends the wait.
            std::int64_t now = MonotonicNs();
            if (now - lastData < kGatherNs) {
                // The eventfd is only watched here, not read, so a shutdown signal still wakes the
                // main poll.
                pollfd w{wake, POLLIN, 0};
                (void)::poll(&w, 1, kGatherMs);
                now = MonotonicNs();
            }
            // Taken after the wait. With the time from before it, a full 4 ms would already have
            // passed at the next read, and gathering would skip every other round.
            lastData = now;
        }

        // Write: take the pending frame once the previous one is with the driver.
        for (;;) {
            // A new frame is taken only when the current one is wholly with the driver, so a
            // replacement never splices into a half-written frame.
            if (outDone >= outLength) {
                std::lock_guard<std::mutex> g(lock_);
                if (!writePending_) break;
                std::memcpy(out, writeBuffer_, static_cast<std::size_t>(writeLength_));
                outLength = writeLength_;
                outDone = 0;
                // Cleared under the lock that covered the copy, so a frame stored later sets it
                // again and is not lost.
                writePending_ = false;
                FlushSerialOutput(fd);  // output only: received bytes are kept
            }
            const ssize_t n = ::write(fd, out + outDone, static_cast<std::size_t>(outLength - outDone));
            if (n > 0) {
                outDone += static_cast<int>(n);
                // Counted once per frame, when its last byte is accepted; a partial write goes
                // round again for the rest.
                if (outDone >= outLength) framesWritten_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;  // wait for POLLOUT
            outDone = outLength = 0;              // refused by the device: dropped
        }
    }
    // On a requested stop the device stays open here, and Close closes it after the join.
    workerAlive_.store(false, std::memory_order_release);
}

// A path ending in ttyUSB12 gives 12, and one without trailing digits gives 0.
int SerialPortNumber(const std::string& devicePath) {
    std::size_t end = devicePath.size();
    std::size_t begin = end;
    while (begin > 0 && devicePath[begin - 1] >= '0' && devicePath[begin - 1] <= '9') --begin;
    long long v = 0;
    for (std::size_t i = begin; i < end; ++i) {
        v = v * 10 + (devicePath[i] - '0');
        // Checked after each digit, so v is at most INT_MAX before the next multiplication and a
        // long run of digits cannot overflow it.
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

int SerialDeviceRate(int fd) { return SerialLineRate(fd); }

}  // namespace ostrel
