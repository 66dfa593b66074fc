/*
 * Checks how a received byte stream becomes recorded frames, first by feeding CCommRxTxB directly,
 * then through CQmCommPort on a pseudo-terminal. In the second half the test plays the device on
 * the master end: what it sends is read by the port's worker, whole frames land in the traffic
 * queue published by RecordFixture, raw bytes in its received list and failures in its event
 * queue. The queues must be published before the worker starts and withdrawn after the port is
 * closed. The worker runs on its own thread, so tests wait on counters before they look at
 * records.
 */
#include "transport/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "transport/transport_fixture.h"

namespace ostrel {
namespace {

using testing::AckFrame;
using testing::Head;
using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame whose body holds every byte value a terminal in cooked mode would alter or act on.
Bytes AwkwardFrame(int bodyLength = 255) {
    // Values count down from 255, so the default length ends at 1 and takes in 0x0A, 0x0D, 0x11
    // and 0x13, while a length of 200 ends at 56. The length must stay within 0 to 255, because
    // MakeFrame stores it in one byte.
    Bytes body(static_cast<std::size_t>(bodyLength));
    for (int i = 0; i < bodyLength; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
    return testing::MakeFrame(kTypeAck, body);
}

// ---------------------------------------------------------------------------------------------
// Frame assembly on its own

class AssemblyTest : public testing::RecordFixture {};

// Feeds each stream in the given pieces and expects the same frames however it was cut. The
// frames, the bytes still pending and the size of the raw list are checked together, so a byte
// lost or listed twice shows up even when the frames are right.
TEST_F(AssemblyTest, StreamsBecomeTheExpectedFrames) {
    const Bytes a = AckFrame(0x20), b = AckFrame(0x40, 0), c = AwkwardFrame();
    const Bytes shortest = testing::MakeFrame(kTypeAck, {});
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<int> splits;  // sizes of the pieces fed (rest in one piece)
        std::vector<Bytes> frames;
        // Bytes the assembler must still hold after the last piece: 10 when a 261-byte frame stops
        // after its first 10 bytes, 0 when the stream ends with a whole frame.
        int pendingAfter;
    };
    // The cases with an extra 0x51 matter most: the byte that disproves one frame start may itself
    // be the start of the real frame, so it must be looked at again and not dropped. The split
    // variant feeds both 0x51 bytes and the next one singly, so that this decision has to survive
    // between calls.
    const Case cases[] = {
        {"one frame in one piece", a, {}, {a}, 0},
        {"one frame byte by byte", a, std::vector<int>(a.size(), 1), {a}, 0},
        {"split inside the header", a, {1, 2, 1}, {a}, 0},
        {"two frames back to back", Cat({a, c}), {}, {a, c}, 0},
        {"empty body (6 bytes) then longest body (261 bytes)", Cat({shortest, c}), {3, 100}, {shortest, c}, 0},
        {"stray bytes before a frame", Cat({{0x00, 0x4D, 0xFF, 0x66}, a}), {}, {a}, 0},
        {"first magic byte then a wrong second byte", Cat({{0x51, 0x00}, a}), {}, {a}, 0},
        {"repeated first magic byte", Cat({{0x51}, a}), {}, {a}, 0},
        {"repeated first magic byte, split between them", Cat({{0x51, 0x51}, a}), {1, 1, 1}, {a}, 0},
        {"stray bytes between frames", Cat({a, {0x01, 0x02, 0x51}, b}), {}, {a, b}, 0},
        {"incomplete frame waits", Cat({a, Bytes(c.begin(), c.begin() + 10)}), {}, {a}, 10},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Replaces the queues and the list for each case, so that the counts below start at zero.
        // The old ones are withdrawn first, since SetUp frees them when it assigns new ones.
        TearDown();
        SetUp();
        CCommRxTxB asm_;
        std::size_t at = 0;
        for (int piece : t.splits) {
            asm_.Feed(t.stream.data() + at, piece);
            at += static_cast<std::size_t>(piece);
        }
        // Nothing is left when the splits add up to the whole stream, as in the byte by byte case.
        if (at < t.stream.size()) asm_.Feed(t.stream.data() + at, static_cast<int>(t.stream.size() - at));

        auto frames = Frames();
        ASSERT_EQ(frames.size(), t.frames.size());
        // A record keeps just the start of a long frame, so the expected frame is cut the same
        // way: the 261-byte frame is compared by its first 54 bytes.
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].bytes, Head(t.frames[i])) << i;
        EXPECT_EQ(asm_.pendingCount(), t.pendingAfter);
        // Every byte is listed as it arrived, and each frame again, whole, after its last byte.
        Bytes listed = RxBytes();
        // For two frames of 10 and 261 bytes the stream has 271 bytes and the list 542. For the
        // incomplete case it is 20 stream bytes plus the one whole frame of 10, so 30.
        EXPECT_EQ(listed.size(), t.stream.size() + [&] {
            std::size_t n = 0;
            for (const Bytes& f : t.frames) n += f.size();
            return n;
        }());
        // Skipping stray bytes and finding the next frame start must not be reported as a length
        // error.
        for (const auto& e : Events()) EXPECT_NE(e.code, kEventFrameLengthError);
    }
}

// The whole stream goes in with one call, yet each copy must sit right behind its own frame and
// not at the end of the list. The last 0x51 could begin another frame and is listed all the same,
// without waiting for the rest: 22 bytes in, 42 listed.
TEST_F(AssemblyTest, RawListShowsTheStreamWithEachFrameRepeatedAfterItsLastByte) {
    const Bytes a = AckFrame(1), b = AckFrame(2);
    const Bytes stream = Cat({{0x07}, a, b, {0x51}});
    CCommRxTxB asm_;
    asm_.Feed(stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(RxBytes(), Cat({{0x07}, a, a, b, b, {0x51}}));
}

TEST_F(AssemblyTest, FramesOfOneFeedShareTheStampOfTheirArrival) {
    const Bytes a = AckFrame(1), b = AckFrame(2);
    const Bytes both = Cat({a, b});
    CCommRxTxB asm_;
    asm_.Feed(both.data(), static_cast<int>(both.size()));
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].stamp, frames[1].stamp);
}

// ---------------------------------------------------------------------------------------------
// The port over a pseudo-terminal: the test holds the master end ("the device").

struct Pty {
    // The slave descriptor stays open beside the port's own. Line settings belong to the terminal
    // and not to a descriptor, so tests can read through it what the port has set, and the master
    // sees no hang-up when the port closes.
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        // On failure the path stays empty, which is what the tests check before they use the
        // terminal.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        path = ::ttyname(slave);
        // The master must not block: Send and Receive wait with poll instead, so that their limits
        // hold.
        int fl = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
    }
    ~Pty() {
        CloseMaster();
        if (slave >= 0) ::close(slave);
    }
    // Closing the master is a hang-up for the port. Resetting the descriptor keeps the destructor
    // from closing it a second time.
    void CloseMaster() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // The terminal's buffer may take just part of the data, so the rest is offered again once poll
    // reports room. The bound on the spins ends the loop when the port has stopped reading, and
    // the check below then fails.
    void Send(const Bytes& b) const {
        std::size_t at = 0;
        for (int spins = 0; at < b.size() && spins < 100000; ++spins) {
            ssize_t n = ::write(master, b.data() + at, b.size() - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
        ASSERT_EQ(at, b.size());
    }
    // Reads what the port wrote, waiting up to timeoutMs for `want` bytes.
    Bytes Receive(std::size_t want, int timeoutMs = 10000) const {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::uint8_t buf[1024];
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            // The short wait lets the loop look at the deadline again while nothing arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        // May be shorter than `want` after a timeout, or longer, because a read takes whatever is
        // there up to 1024 bytes. Comparing the result with the expected bytes catches both.
        return got;
    }
};

class SerialPortTest : public testing::RecordFixture {
protected:
    // In the port's events value[0] is the port number given to Open, and value[1] the errno.
    bool HasEvent(std::int32_t code, std::int32_t v1) const {
        for (const EventPayload& e : Events())
            if (e.code == code && e.value[0] == v1) return true;
        return false;
    }
    // The pointer leads into events_copy_, so it is good until the next call; Events() alone
    // returns a temporary that would be gone.
    const EventPayload* FindEvent(std::int32_t code) {
        events_copy_ = Events();
        for (const EventPayload& e : events_copy_)
            if (e.code == code) return &e;
        return nullptr;
    }
    std::vector<EventPayload> events_copy_;
};

TEST_F(SerialPortTest, OpensRawEightNOneAtEveryOfferedRate) {
    for (int baud : kBaudRates) {
        SCOPED_TRACE(baud);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        CQmCommPort port;
        ASSERT_TRUE(port.Open(pty.path, 3, baud));
        EXPECT_TRUE(port.isOpen());
        // Read back through the test's own descriptor, so this is the rate the terminal really has
        // and not one the port remembers.
        EXPECT_EQ(SerialDeviceRate(pty.slave), baud);
        termios t{};
        ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
        // Eight data bits, then no parity, one stop bit and no hardware flow control. CLOCAL
        // ignores modem lines and CREAD enables the receiver.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // With these set, binary data would be changed on the way in: ICRNL turns 0x0D into 0x0A,
        // IXON swallows 0x11 and 0x13, and ISTRIP clears the top bit.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
    // The fixture is set up once per test, so events gather over the whole loop and are looked at
    // here together.
    for (const auto& e : Events()) EXPECT_LT(e.code, -7) << "configuration event " << e.code;
}

TEST_F(SerialPortTest, MissingDeviceGivesOpenFileEventWithErrno) {
    CQmCommPort port;
    EXPECT_FALSE(port.Open("/nonexistent-dir-for-test/ttyQ7", 7, 115200));
    EXPECT_FALSE(port.isOpen());
    // A worker needs an open device; the refusal adds no second event, as the count below shows.
    EXPECT_FALSE(port.StartWorker());
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, kEventSerialFileFailed);
    EXPECT_EQ(ev[0].value[0], 7);
    EXPECT_EQ(ev[0].value[1], ENOENT);
    EXPECT_FALSE(port.Write(reinterpret_cast<const std::uint8_t*>("x"), 1));
}

// Both ports live in the same process, so the refusal has to work there too and not just between
// programs. The failed attempt must leave the first port open.
TEST_F(SerialPortTest, DeviceInUseIsRefusedAndFreedByClose) {
    Pty pty;
    CQmCommPort first, second;
    ASSERT_TRUE(first.Open(pty.path, 4, 115200));
    EXPECT_FALSE(second.Open(pty.path, 4, 115200));
    EXPECT_TRUE(HasEvent(kEventSerialFileFailed, 4));
    EXPECT_TRUE(first.isOpen());
    first.Close();
    EXPECT_TRUE(second.Open(pty.path, 4, 115200));
}

// A line configuration that fails is reported with its step's event and the errno, but the
// device stays open and the open succeeds.
TEST_F(SerialPortTest, FailedLineConfigurationIsReportedButThePortStaysOpen) {
    Pty pty;
    // An array and not a literal pointer, because mkstemp writes the chosen name over the X
    // characters. The file must exist before the cases are built, since they copy the name.
    char plain[] = "/tmp/ostrel-not-a-terminal-XXXXXX";
    const int fd = ::mkstemp(plain);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        const char* name;
        std::string path;
        int baud;
        std::int32_t code;
        int error;
    } cases[] = {
        {"rate that is no rate", pty.path, -9600, kEventSerialDcbFailed, EINVAL},
        {"not a terminal", plain, 115200, kEventSerialStateReadFailed, ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events gather over the cases, so the check is for exactly one more, and the newest one
        // is examined. A second event from a later step would fail it.
        const std::uint64_t before = events_->writeCount();
        CQmCommPort port;
        EXPECT_TRUE(port.Open(c.path, 5, c.baud));
        EXPECT_TRUE(port.isOpen());
        auto ev = Events();
        ASSERT_EQ(events_->writeCount(), before + 1);
        EXPECT_EQ(ev.back().code, c.code);
        EXPECT_EQ(ev.back().value[0], 5);
        EXPECT_EQ(ev.back().value[1], c.error);
    }
    ::unlink(plain);
}

class SerialRunning : public SerialPortTest {
protected:
    // The base class publishes the queues first, because the worker may deliver as soon as it
    // runs.
    void SetUp() override {
        SerialPortTest::SetUp();
        ASSERT_FALSE(pty_.path.empty());
        ASSERT_TRUE(port_.Open(pty_.path, 9, 921600));
        ASSERT_TRUE(port_.StartWorker());
        ASSERT_TRUE(port_.workerAlive());
    }
    // The port is closed first, so that the worker has ended before the queues are withdrawn.
    void TearDown() override {
        port_.Close();
        SerialPortTest::TearDown();
    }
    // Sends and waits until the worker has read it.
    void SendAndWaitRead(const Bytes& b) {
        // The target is taken before sending, since the worker may read the bytes before Send
        // returns. It assumes that earlier bytes have all been read.
        const std::uint64_t target = port_.bytesRead() + b.size();
        pty_.Send(b);
        ASSERT_TRUE(WaitFor([&] { return port_.bytesRead() >= target; }));
    }
    Pty pty_;
    CQmCommPort port_;
};

TEST_F(SerialRunning, FrameSplitOverManyReadsIsDispatchedOnceWhole) {
    const Bytes f = AwkwardFrame();
    // Pieces of 7 bytes cut the 261-byte frame into 38 reads, the last of 2 bytes. Waiting after
    // each piece keeps them from being merged into one read.
    for (std::size_t at = 0; at < f.size(); at += 7) {
        SendAndWaitRead(Bytes(f.begin() + static_cast<std::ptrdiff_t>(at),
                              f.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, f.size()))));
        if (at + 7 < f.size()) {
            EXPECT_EQ(traffic_->writeCount(), 0u);
        }
    }
    // A byte counts as read before its frame need be recorded, so the record is waited for
    // separately.
    ASSERT_TRUE(WaitFor([&] { return traffic_->writeCount() >= 1; }));
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, Head(f));
    EXPECT_EQ(rx_->total(), 2 * f.size());  // every byte, then the frame
}

TEST_F(SerialRunning, BackToBackFramesStrayBytesAndRepeatedMagicArriveInOrder) {
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 50; ++i) {
        Bytes f = AckFrame(static_cast<std::uint8_t>(i), i % 40);
        if (i % 5 == 1) stream.push_back(0x51);          // repeated first magic byte
        // 0x13 and 0x11 are the stop and start characters of software flow control, so they also
        // show that the terminal passes them through. At i = 31 both kinds of stray bytes come
        // before the same frame.
        if (i % 7 == 3) stream.insert(stream.end(), {0x00, 0x13, 0x11});  // stray bytes
        stream.insert(stream.end(), f.begin(), f.end());
        sent.push_back(f);
    }
    pty_.Send(stream);
    ASSERT_TRUE(WaitFor([&] { return traffic_->writeCount() >= sent.size(); }));
    auto frames = Frames();
    ASSERT_EQ(frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(frames[i].bytes, Head(sent[i])) << i;
}

TEST_F(SerialRunning, WrittenFrameReachesTheDevice) {
    // The frame has 206 bytes and must arrive unchanged, with no output processing on the way.
    const Bytes cmd = AwkwardFrame(200);
    ASSERT_TRUE(port_.Write(cmd.data(), static_cast<int>(cmd.size())));
    EXPECT_EQ(pty_.Receive(cmd.size()), cmd);
}

TEST_F(SerialRunning, WritingWhileRepliesArriveLosesNoReceivedByte) {
    // The device streams frames while the console keeps sending commands: no received frame
    // may be discarded by a write.
    const Bytes cmd = AckFrame(0x55, 20);
    std::atomic<bool> done{false};
    // Something has to read the port's output, or the 400 commands of 26 bytes could fill the
    // terminal's buffer and hold up the writes. The short poll lets the thread notice the end.
    std::thread drain([&] {
        std::uint8_t buf[4096];
        while (!done.load()) {
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) (void)!::read(pty_.master, buf, sizeof buf);
        }
    });
    constexpr int kFrames = 400;
    for (int i = 0; i < kFrames; ++i) {
        Bytes f = AckFrame(static_cast<std::uint8_t>(i), 30);
        // Each 36-byte frame is cut after 15 bytes and a command is written in between, so a write
        // that flushed the input would lose half a frame.
        pty_.Send(Bytes(f.begin(), f.begin() + 15));
        ASSERT_TRUE(port_.Write(cmd.data(), static_cast<int>(cmd.size())));
        pty_.Send(Bytes(f.begin() + 15, f.end()));
    }
    // The result is kept so that the thread is joined before a failed check can leave the test.
    const bool all = WaitFor([&] { return traffic_->writeCount() >= kFrames; });
    done.store(true);
    drain.join();
    ASSERT_TRUE(all) << traffic_->writeCount() << " of " << kFrames;
    EXPECT_GT(port_.framesWritten(), 0u);
}

TEST_F(SerialRunning, HangUpOfTheOtherEndEndsTheWorkerAndThePortCanOpenAgain) {
    SendAndWaitRead(AckFrame(1));
    pty_.CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return !port_.workerAlive(); }));
    EXPECT_FALSE(port_.isOpen());
    EXPECT_TRUE(HasEvent(kEventSerialLost, 9));
    // The length 10 is that of the whole frame: 4 body bytes and 6 around them.
    EXPECT_FALSE(port_.Write(AckFrame(2).data(), 10));

    Pty again;
    // Opened without a call to Close, so the lost connection must have left the port ready for
    // reuse.
    ASSERT_TRUE(port_.Open(again.path, 10, 115200));
    ASSERT_TRUE(port_.StartWorker());
    const Bytes f = AckFrame(3);
    again.Send(f);
    // The frame sent before the hang-up is the first record, so the new one is the second.
    ASSERT_TRUE(WaitFor([&] { return traffic_->writeCount() >= 2; }));
    EXPECT_EQ(Frames().back().bytes, f);
    port_.Close();
    EXPECT_FALSE(port_.workerAlive());
}

TEST_F(SerialRunning, CloseEndsTheWorkerWhileDataKeepsComing) {
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const Bytes f = AckFrame(7, 50);
        // Once the port is closed nobody reads, the buffer fills and the writes fail; the poll
        // then keeps this loop from spinning until `done` is set.
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            if (::write(pty_.master, f.data(), f.size()) < 0) {
                pollfd p{pty_.master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] { return traffic_->writeCount() >= 10; }));
    port_.Close();
    EXPECT_FALSE(port_.workerAlive());
    EXPECT_FALSE(port_.isOpen());
    // Taken after Close has returned: from here the worker may not deliver anything, although the
    // feeder is still running.
    const std::uint64_t after = traffic_->writeCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(traffic_->writeCount(), after);
    done.store(true);
    feeder.join();
    EXPECT_EQ(FindEvent(kEventSerialLost), nullptr);  // a close is not a loss
}

TEST(SerialPortNumberTest, TrailingDigits) {
    struct Case {
        const char* path;
        int n;
    };
    // Just the digits at the very end count, and a path without them gives 0. A number too large
    // for int stops at INT_MAX instead of wrapping.
    const Case cases[] = {{"/dev/ttyUSB0", 0}, {"/dev/pts/17", 17}, {"COM10", 10},
                          {"/dev/serial/by-id/usb-x", 0}, {"", 0}, {"/dev/tty99999999999", INT_MAX}};
    for (const Case& c : cases) EXPECT_EQ(SerialPortNumber(c.path), c.n) << c.path;
}

}  // namespace
}  // namespace ostrel
