/*
 * Tests CUdpRx over the loopback interface with real sockets. Sender puts datagrams on the port,
 * the receiver's worker threads pass them on, and the frames appear in the queues published by
 * RecordFixture, where the tests compare them. HeldPort finds a usable port number or keeps a port
 * occupied. Tests wait on the datagram or record counters, and those that examine received frames
 * stop the receiver first, so that no worker is still writing.
 */
#include "transport/udp_rx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "transport/transport_fixture.h"

namespace ostrel {
namespace {

using testing::AckFrame;
using testing::Head;

// A UDP socket bound to 0.0.0.0 on an ephemeral port, as "another program" holding it.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    // SO_REUSEADDR has to be set before bind to have an effect on it.
    explicit HeldPort(bool reuseAddress = false) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Port 0 lets the system choose a free one; getsockname then tells which it was.
        a.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { Release(); }
    // May be called again, also by the destructor. The number in `port` stays, so a test can go on
    // to open the port just released.
    void Release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    explicit Sender(std::uint16_t port) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
    }
    ~Sender() { ::close(fd); }
    // True when the system took the whole datagram. That says nothing about its arrival, so tests
    // wait on the receiver's counter.
    bool Send(const std::vector<std::uint8_t>& d) const {
        return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(d.size());
    }
};

class UdpRxTest : public testing::RecordFixture {
protected:
    // Starts rx on a port that was free a moment ago (retries if another test took it).
    std::uint16_t StartOnFreePort(CUdpRx& rx) {
        // Between Release and Start another program can take the port, so a failed start is tried
        // again with a new number. Such an attempt can leave an open-failed event behind.
        for (int attempt = 0; attempt < 20; ++attempt) {
            HeldPort probe;
            const std::uint16_t p = probe.port;
            probe.Release();
            if (rx.Start(p)) return p;
        }
        // ADD_FAILURE and not ASSERT, which can't be used in a function that returns a value.
        ADD_FAILURE() << "no free port";
        return 0;
    }
    bool HasEvent(std::int32_t code, std::int32_t v1) const {
        for (const EventPayload& e : Events())
            if (e.code == code && e.value[0] == v1) return true;
        return false;
    }
};

TEST_F(UdpRxTest, DatagramWithTwoFramesIsOneDispatchWithOneStamp) {
    CUdpRx rx;
    // With two workers the frames of 10 and 15 bytes must still stay together: one datagram is
    // handled by one worker, in order and with one stamp.
    rx.setThreadCount(2);
    const std::uint16_t port = StartOnFreePort(rx);
    ASSERT_TRUE(rx.listening());
    EXPECT_EQ(rx.port(), port);
    EXPECT_TRUE(HasEvent(kEventUdpListening, port));

    std::vector<std::uint8_t> a = AckFrame(0x10), b = AckFrame(0x70, 9);
    std::vector<std::uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    Sender s(port);
    ASSERT_TRUE(s.Send(both));
    ASSERT_TRUE(WaitFor([&] { return traffic_->writeCount() >= 2; }));
    rx.Stop();

    auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, a);
    EXPECT_EQ(frames[1].bytes, b);
    EXPECT_EQ(frames[0].stamp, frames[1].stamp);
    EXPECT_EQ(rx.datagrams(), 1u);
    // The raw list holds the 25 bytes once, unlike the serial list, which repeats each frame after
    // its last byte.
    EXPECT_EQ(RxBytes(), both);
}

TEST_F(UdpRxTest, DatagramsLargerThanATypicalPacketArriveWhole) {
    // 40 frames of 261 bytes in one datagram (10440 bytes): none may be cut off.
    CUdpRx rx;
    rx.setThreadCount(1);
    const std::uint16_t port = StartOnFreePort(rx);
    std::vector<std::uint8_t> big;
    for (int i = 0; i < 40; ++i) {
        auto f = AckFrame(static_cast<std::uint8_t>(i), 255);
        big.insert(big.end(), f.begin(), f.end());
    }
    Sender s(port);
    ASSERT_TRUE(s.Send(big));
    ASSERT_TRUE(WaitFor([&] { return rx.datagrams() >= 1; }));
    rx.Stop();
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 40u);
    // Each frame has its own first body value, so a frame that is missing or out of place is
    // noticed although just 54 bytes are compared.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)].bytes, Head(AckFrame(static_cast<std::uint8_t>(i), 255)));
    EXPECT_EQ(rx_->total(), big.size());
    for (const auto& e : Events()) EXPECT_NE(e.code, kEventFrameLengthError);
}

TEST_F(UdpRxTest, ShortDatagramIsDroppedAndReceivingGoesOn) {
    CUdpRx rx;
    const std::uint16_t port = StartOnFreePort(rx);
    Sender s(port);
    // Three bytes are fewer than the 6 of a frame with an empty body, so no record may come of
    // them. The datagram is still counted, which is why the wait is for two.
    ASSERT_TRUE(s.Send({0x51, 0x4D, 0x66}));
    ASSERT_TRUE(s.Send(AckFrame(1)));
    ASSERT_TRUE(WaitFor([&] { return rx.datagrams() >= 2; }));
    rx.Stop();
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, AckFrame(1));
}

TEST_F(UdpRxTest, DatagramsComingOneAtATimeAreEachDeliveredInOrder) {
    // Each datagram comes after the workers emptied the socket's queue, so every receive is
    // one that pauses first and then blocks: none may be missed, with any count of workers.
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(workers);
        CUdpRx rx;
        rx.setThreadCount(workers);
        const std::uint16_t port = StartOnFreePort(rx);
        // The queues stay for all three rounds while the receiver is new, so its own counter
        // starts at 0 and the records at 0, 20 and 40.
        const std::uint64_t before = traffic_->writeCount();
        Sender s(port);
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(s.Send(AckFrame(static_cast<std::uint8_t>(i))));
            // The next datagram is sent after this one is counted. That fixes the order even with
            // four workers, which could otherwise overtake each other.
            ASSERT_TRUE(WaitFor([&] { return rx.datagrams() >= static_cast<std::uint64_t>(i + 1); }));
            if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rx.Stop();
        EXPECT_EQ(rx.datagrams(), 20u);
        auto frames = Frames();
        ASSERT_EQ(frames.size(), before + 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(frames[before + static_cast<std::size_t>(i)].bytes, AckFrame(static_cast<std::uint8_t>(i)));
    }
}

TEST_F(UdpRxTest, PortHeldByAnotherSocketIsRefused) {
    // On Linux two UDP sockets that both set SO_REUSEADDR can share a port. The second round makes
    // sure that the receiver doesn't get in beside such a holder, where datagrams might go to the
    // other socket.
    for (bool otherReuses : {false, true}) {
        SCOPED_TRACE(otherReuses ? "holder with SO_REUSEADDR" : "plain holder");
        HeldPort held(otherReuses);
        ASSERT_GT(held.port, 0);
        CUdpRx rx;
        EXPECT_FALSE(rx.Start(held.port));
        EXPECT_FALSE(rx.listening());
        EXPECT_TRUE(HasEvent(kEventUdpOpenFailed, held.port));
        EXPECT_FALSE(HasEvent(kEventUdpListening, held.port));
        // Once released, the same receiver can try again and succeed.
        held.Release();
        // The failed start must leave nothing behind that would stop a new attempt.
        EXPECT_TRUE(rx.Start(held.port));
        EXPECT_TRUE(HasEvent(kEventUdpListening, held.port));
    }
}

TEST_F(UdpRxTest, PortsOutsideTheRangeAreRefusedWithTheNumberAsRead) {
    struct Case {
        std::int64_t port;
        std::int32_t shown;
    };
    // The port is read as 64 bits and must be checked before it is narrowed: 69536 cut to 16 bits
    // would be the valid port 4000. The event holds 32 bits, so the extreme values are shown as
    // the nearest limit.
    const Case cases[] = {{0, 0}, {-1, -1}, {65536, 65536}, {65536 + 4000, 65536 + 4000},
                          {INT64_MAX, INT32_MAX}, {INT64_MIN, INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const std::uint64_t before = events_->writeCount();
        CUdpRx rx;
        EXPECT_FALSE(rx.Start(c.port));
        EXPECT_FALSE(rx.listening());
        auto ev = Events();
        // One event for each refusal; the count is relative because events gather over the cases.
        ASSERT_EQ(events_->writeCount(), before + 1);
        EXPECT_EQ(ev.back().code, kEventUdpOpenFailed);
        EXPECT_EQ(ev.back().value[0], c.shown);
    }
}

TEST_F(UdpRxTest, SecondStartWhileListeningDoesNothing) {
    CUdpRx rx;
    const std::uint16_t port = StartOnFreePort(rx);
    const std::uint64_t before = events_->writeCount();
    EXPECT_FALSE(rx.Start(port));
    // The other number is kept within the valid range, also for 65535, so that the refusal comes
    // from the running receiver and not from the range check.
    EXPECT_FALSE(rx.Start(port == 65535 ? 65534 : port + 1));
    EXPECT_EQ(events_->writeCount(), before);
    EXPECT_TRUE(rx.listening());
    EXPECT_EQ(rx.port(), port);
    rx.Stop();
    rx.Stop();  // harmless
    EXPECT_FALSE(rx.listening());
}

TEST_F(UdpRxTest, StopUnderLoadLeavesNoDeliveryRunning) {
    CUdpRx rx;
    rx.setThreadCount(4);
    const std::uint16_t port = StartOnFreePort(rx);
    std::atomic<bool> quit{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        // The loop variable is captured by value, since it changes while the threads start; each
        // thread has its own socket.
        senders.emplace_back([&, t] {
            Sender s(port);
            auto f = AckFrame(static_cast<std::uint8_t>(t));
            // Bounded: stops by itself even if the test fails before setting quit.
            for (int i = 0; i < 2000000 && !quit.load(std::memory_order_relaxed); ++i) s.Send(f);
        });
    }
    // Waits until the workers are really busy, so that Stop comes in the middle of deliveries.
    ASSERT_TRUE(WaitFor([&] { return rx.datagrams() >= 2000; }));
    rx.Stop();
    EXPECT_FALSE(rx.listening());
    // Read after Stop has returned, when a delivery already begun must have finished. A worker
    // still running would move one of the counters during the pause.
    const std::uint64_t delivered = rx.datagrams();
    const std::uint64_t recorded = traffic_->writeCount();
    // The senders keep going: nothing may reach the dispatcher any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rx.datagrams(), delivered);
    EXPECT_EQ(traffic_->writeCount(), recorded);
    // Compares the write counter and not Frames(), which leaves out records that can't be read any
    // more.
    EXPECT_EQ(recorded, delivered);  // every delivered datagram was one frame, recorded
    quit.store(true);
    for (auto& t : senders) t.join();
}

}  // namespace
}  // namespace ostrel
