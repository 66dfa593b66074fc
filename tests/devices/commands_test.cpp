// Command frames to a tag: byte layout of the three builders, and the two ways out (a UDP
// datagram from the tag's own socket, the serial port's pending frame) with the sent-bytes list.
#include "devices/commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/udp_listener.h"
#include "app/transport_control.h"
#include "support/core_env.h"
#include "support/data_list_bytes.h"
#include "transport/serial_port.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::CoreEnv;
using testing::ListBytes;

// Keeps only the first f.size bytes, so whatever lies behind the frame in its buffer takes no part
// in comparisons.
Bytes FrameBytes(const CommandFrame& f) { return Bytes(f.bytes.begin(), f.bytes.begin() + f.size); }

// Adds up every byte except the last two, modulo 65536. For the frame without anchors this is 51 +
// 4D + 43 + 05 + 1E = 0x104, stored as 04 01. Writing the bound as i + 2 < size avoids the
// unsigned wrap that size - 2 would have on a very short frame.
std::uint16_t Checksum(const Bytes& f) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 2 < f.size(); ++i) sum += f[i];
    return static_cast<std::uint16_t>(sum);
}

// Frame header and checksum are consistent with the body length.
void ExpectWellFormed(const Bytes& f, std::uint8_t type) {
    // Six bytes surround the body: two marks, type and length in front, two checksum bytes behind.
    // The assertion keeps the reads below inside the frame but ends only this helper, not the
    // test.
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(f[0], 0x51);
    EXPECT_EQ(f[1], 0x4D);
    EXPECT_EQ(f[2], type);
    EXPECT_EQ(f.size(), static_cast<std::size_t>(f[3]) + 6);
    EXPECT_EQ(ReadU16(&f[f.size() - 2]), Checksum(f));
}

// One anchor as it travels: four little-endian 16-bit fields, 8 bytes in all, with the position in
// centimetres.
struct Entry {
    std::uint16_t id;
    std::int16_t x, y, z;
};

// Byte 8 holds the entry count and the entries start at byte 9, so the second begins at 17. The
// count is taken from the frame itself; callers check the frame length beforehand with
// ExpectWellFormed.
std::vector<Entry> AnchorEntries(const Bytes& f) {
    std::vector<Entry> out;
    for (int k = 0; k < f[8]; ++k) {
        const std::uint8_t* e = &f[static_cast<std::size_t>(9 + 8 * k)];
        out.push_back(Entry{ReadU16(e), ReadI16(e + 2), ReadI16(e + 4), ReadI16(e + 6)});
    }
    return out;
}

TEST(AnchorPositionsFrame, ThreeAnchorsInCentimetresTruncatedTowardZero) {
    CoreEnv env;
    env.AddAnchor(0x1A01, 1.5, 2, 3);
    // The tag is created between two anchors on purpose: it must not appear among the entries or
    // in the count.
    QmTag* tag = env.AddTag(0x2B01);
    env.AddAnchor(0x1A02, -0.015, 0, 2.999);
    env.AddAnchor(0x51A03, 0, 0, 0);  // only the low 16 bits travel
    tag->z = 0.3;

    const CommandFrame f = BuildAnchorPositions(*tag, env.registry);
    const Bytes b = FrameBytes(f);
    ExpectWellFormed(b, kTypeAposRsp);
    // The size is 11 + 8 * 3 = 35, and the length byte is 6 less, 29.
    EXPECT_EQ(f.size, 35);
    EXPECT_EQ(b[3], 29);
    EXPECT_EQ(ReadU16(&b[4]), 0);
    // The field at byte 6 is the height of the target tag, 0.3 m as 30 cm.
    EXPECT_EQ(ReadI16(&b[6]), 30);
    EXPECT_EQ(b[8], 3);
    const std::vector<Entry> e = AnchorEntries(b);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].id, 0x1A01);
    EXPECT_EQ(e[0].x, 150);
    EXPECT_EQ(e[0].y, 200);
    EXPECT_EQ(e[0].z, 300);
    EXPECT_EQ(e[1].id, 0x1A02);
    // -0.015 m is -1.5 cm; cutting toward zero gives -1, where rounding down would give -2.
    EXPECT_EQ(e[1].x, -1);
    EXPECT_EQ(e[1].y, 0);
    EXPECT_EQ(e[1].z, 299);
    EXPECT_EQ(e[2].id, 0x1A03);
    EXPECT_EQ(e[2].x, 0);
    EXPECT_EQ(e[2].y, 0);
    EXPECT_EQ(e[2].z, 0);
    EXPECT_EQ(f.omitted, 0);
}

TEST(AnchorPositionsFrame, FortyAnchorsGiveTheFirstThirtyInCreationOrderSkippingTags) {
    CoreEnv env;
    QmTag* target = env.AddTag(0x7000);
    for (int i = 0; i < 40; ++i) {
        // Descending ids: creation order, not id order, decides.
        env.AddAnchor(static_cast<DeviceId>(0x100 - i), i, 0, 0);
        // Tags fall in between at i = 3, 10, 17 and so on. They must neither use up one of the
        // thirty places nor be counted as omitted.
        if (i % 7 == 3) env.AddTag(static_cast<DeviceId>(0x8000 + i));
    }
    const CommandFrame f = BuildAnchorPositions(*target, env.registry);
    const Bytes b = FrameBytes(f);
    ExpectWellFormed(b, kTypeAposRsp);
    EXPECT_EQ(b[8], 30);
    // The body is 5 + 240 = 245 bytes, which still fits the one-byte length field.
    EXPECT_EQ(b[3], 5 + 8 * 30);
    EXPECT_EQ(f.size, 11 + 8 * 30);
    EXPECT_EQ(f.omitted, 10);
    const std::vector<Entry> e = AnchorEntries(b);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(e[static_cast<std::size_t>(i)].id, 0x100 - i) << i;
        EXPECT_EQ(e[static_cast<std::size_t>(i)].x, 100 * i) << i;
    }
}

TEST(AnchorPositionsFrame, NoAnchorsGiveAnElevenByteFrame) {
    CoreEnv env;
    QmTag* tag = env.AddTag(0x2B01);
    tag->z = -1.239;
    const Bytes b = FrameBytes(BuildAnchorPositions(*tag, env.registry));
    ExpectWellFormed(b, kTypeAposRsp);
    EXPECT_EQ(b.size(), 11u);
    EXPECT_EQ(b[3], 5);
    EXPECT_EQ(b[8], 0);
    // The height field is cut toward zero like the anchor positions: -123.9 cm becomes -123.
    EXPECT_EQ(ReadI16(&b[6]), -123);
}

TEST(CentimetresI16, TruncatesTowardZeroAndClampsToTheFieldRange) {
    // Converting a double that does not fit the integer type is undefined in C++, so the clamp has
    // to come before the cast. That is what the rows with 1e300 and the infinities exercise. NaN
    // compares false with any bound and so needs its own result, 0. The rows at 327.67 and 327.68
    // sit on either side of the upper limit of 32767.
    const struct {
        double metres;
        std::int16_t cm;
    } cases[] = {
        {1.5, 150},         {-0.015, -1},      {2.999, 299},      {0.3, 30},
        {-0.999, -99},      {327.67, 32767},   {327.68, 32767},   {400.0, 32767},
        {-327.68, -32768},  {-327.69, -32768}, {-1e9, -32768},    {1e300, 32767},
        {std::numeric_limits<double>::infinity(), 32767},
        {-std::numeric_limits<double>::infinity(), -32768},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CentimetresI16(c.metres), c.cm) << c.metres;
}

TEST(AnchorPositionsFrame, PositionsBeyondTheI16RangeAreClampedNotWrapped) {
    CoreEnv env;
    // 400 m is 40000 cm, which would wrap to -25536 in 16 bits and put the anchor on the opposite
    // side. The third value, 32767.5 cm, is brought into range by truncation alone.
    env.AddAnchor(0x1, 400.0, -400.0, 327.675);
    QmTag* tag = env.AddTag(0x2);
    tag->z = -500.0;
    const Bytes b = FrameBytes(BuildAnchorPositions(*tag, env.registry));
    EXPECT_EQ(ReadI16(&b[6]), -32768);
    const std::vector<Entry> e = AnchorEntries(b);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].x, 32767);
    EXPECT_EQ(e[0].y, -32768);
    EXPECT_EQ(e[0].z, 32767);
}

// Traffic moves the tag (under the registry lock) while the operator sends the anchors; the
// builder copies under the same lock (ThreadSanitizer reports a race otherwise).
TEST(AnchorPositionsFrame, BuildsWhileTrafficUpdatesTheTag) {
    CoreEnv env;
    env.AddAnchor(0x1, 1, 2, 3);
    QmTag* tag = env.AddTag(0x2);
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            std::lock_guard<std::mutex> g(env.registry.lock());
            tag->z = (i % 2) ? 0.5 : 1.0;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const Bytes b = FrameBytes(BuildAnchorPositions(*tag, env.registry));
        const std::int16_t h = ReadI16(&b[6]);
        // Only heights that were really stored may appear: 50 and 100 from the traffic thread, and
        // 0 for frames built before its first write.
        ASSERT_TRUE(h == 0 || h == 50 || h == 100) << h;
    }
    stop = true;
    traffic.join();
}

TEST(RunParametersFrame, LayoutOf300And300) {
    // The values are 300 = 0x012C, low byte first, at bytes 40 and 42. Before them come the 8-byte
    // id at 4, zeros from 12 to 35 and a 1 at 36; the body is 40 bytes long.
    const Bytes b = FrameBytes(BuildRunParameters(DeviceId{0x1122334455667788ull}, 300, 300));
    ExpectWellFormed(b, kTypeRunParam);
    ASSERT_EQ(b.size(), 46u);
    EXPECT_EQ(b[3], 40);
    EXPECT_EQ(ReadU64(&b[4]), 0x1122334455667788ull);
    for (int i = 12; i < 36; ++i) EXPECT_EQ(b[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(ReadU16(&b[36]), 1);
    EXPECT_EQ(b[38], 0);
    EXPECT_EQ(b[39], 0);
    EXPECT_EQ(b[40], 0x2C);
    EXPECT_EQ(b[41], 0x01);
    EXPECT_EQ(b[42], 0x2C);
    EXPECT_EQ(b[43], 0x01);
}

TEST(TrackFrame, PointsAreCopiedInOrder) {
    // The second point uses values near the signed limits and t = 65535, so a t that was handled
    // as signed or clamped to 32767 would show.
    const TrackPoint pts[3] = {{100, -200, 30, 0}, {-32000, 32000, 0, 65535}, {1, 2, 3, 4}};
    const CommandFrame f = BuildTrack(pts, 3, DeviceId{0xABCD1234});
    const Bytes b = FrameBytes(f);
    ExpectWellFormed(b, kTypeSetTrack);
    EXPECT_EQ(f.size, 35);
    EXPECT_EQ(b[3], 29);
    EXPECT_EQ(ReadU16(&b[4]), 0);
    // Only the low 16 bits of the id are sent, as with anchor ids: 0xABCD1234 becomes 0x1234.
    EXPECT_EQ(ReadU16(&b[6]), 0x1234);
    EXPECT_EQ(b[8], 3);
    for (int k = 0; k < 3; ++k) {
        const std::uint8_t* e = &b[static_cast<std::size_t>(9 + 8 * k)];
        EXPECT_EQ(ReadI16(e), pts[k].x);
        EXPECT_EQ(ReadI16(e + 2), pts[k].y);
        EXPECT_EQ(ReadI16(e + 4), pts[k].z);
        EXPECT_EQ(ReadU16(e + 6), pts[k].t);
    }
}

// The length byte always matches the body: at most 31 points fit, the rest are reported.
TEST(TrackFrame, PointCountsAroundTheFrameLimit) {
    std::vector<TrackPoint> pts(64);
    for (std::size_t i = 0; i < pts.size(); ++i)
        pts[i] = TrackPoint{static_cast<std::int16_t>(i), static_cast<std::int16_t>(-static_cast<int>(i)), 7,
                            static_cast<std::uint16_t>(1000 + i)};
    // The limit comes from the one-byte length: 5 + 8 * 31 = 253 fits, while 32 points would need
    // 261. A negative count is treated as zero, with nothing reported as omitted.
    const struct {
        int count, sent, omitted;
    } cases[] = {{0, 0, 0}, {-5, 0, 0}, {1, 1, 0}, {30, 30, 0}, {31, 31, 0}, {32, 31, 1}, {60, 31, 29}, {64, 31, 33}};
    for (const auto& c : cases) {
        const CommandFrame f = BuildTrack(pts.data(), c.count, DeviceId{0x42});
        const Bytes b = FrameBytes(f);
        ExpectWellFormed(b, kTypeSetTrack);
        EXPECT_EQ(b[8], c.sent) << c.count;
        EXPECT_EQ(f.size, 11 + 8 * c.sent) << c.count;
        EXPECT_EQ(f.omitted, c.omitted) << c.count;
        EXPECT_EQ(TrackPointsSent(c.count), c.sent);
        EXPECT_EQ(TrackPointsCut(c.count), c.omitted);
        if (c.sent > 0) {
            // The t field lies 6 bytes into its entry, hence 9 + 6 = 15. As t is 1000 plus the
            // index, the last entry proves that the first points were kept: with 31 sent, bytes
            // 255 and 256 hold 1030.
            EXPECT_EQ(ReadU16(&b[static_cast<std::size_t>(15 + 8 * (c.sent - 1))]), 1000 + c.sent - 1);
        }
    }
}

using Listener = testing::UdpListener;

// The tag keeps its address in network order, so it can be compared and assigned without
// conversion.
std::uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }  // network order

// Asks the system which port the socket was given, as the sender's port is not known in advance.
std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Aims a tag at a listener on the loopback address. Tests change single fields of this working
// setup to reach the refusals.
class UdpSend : public ::testing::Test {
protected:
    void SetUp() override {
        tag = env.AddTag(0x2B01);
        tag->ipAddress = Loopback();
        tag->port = listener.port();
        tag->z = 0.3;
        env.AddAnchor(0x1A01, 1.5, 2, 3);
    }
    CoreEnv env;
    Listener listener;
    QmTag* tag = nullptr;
};

TEST_F(UdpSend, EachCommandIsOneDatagramFromTheTagsOwnSocketAndShowsInTheSentList) {
    const TrackPoint pts[3] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    struct Case {
        const char* name;
        SendOutcome (*send)(QmTag&, DeviceRegistry&);
        Bytes expected;
    };
    // The expected bytes come from the same builders that the send functions are compared with, so
    // this test covers the way out and not the layout.
    const Bytes aposrsp = FrameBytes(BuildAnchorPositions(*tag, env.registry));
    const Bytes run = FrameBytes(BuildRunParameters(*tag, 300, 300));
    // A lambda without captures is needed for the function pointer in Case, and it cannot reach
    // the local array. A static one is accessible without capture.
    static TrackPoint s_pts[3];
    std::copy(pts, pts + 3, s_pts);
    const Bytes track = FrameBytes(BuildTrack(pts, 3, *tag));
    const Case cases[] = {
        {"anchors", [](QmTag& t, DeviceRegistry& r) { return SendAnchorPositions(t, r, kTransportUdp); }, aposrsp},
        {"run", [](QmTag& t, DeviceRegistry&) { return SendRunParameters(t, 300, 300, kTransportUdp); }, run},
        {"track", [](QmTag& t, DeviceRegistry&) { return SendTrack(3, s_pts, t, kTransportUdp); }, track},
    };
    // The sent list grows over all three commands, so the expected content is collected in the
    // same order.
    Bytes shown;
    for (const Case& c : cases) {
        const SendOutcome out = c.send(*tag, env.registry);
        EXPECT_EQ(out.result, SendResult::kSent) << c.name;
        EXPECT_TRUE(out.shown) << c.name;
        std::uint16_t from = 0;
        EXPECT_EQ(listener.Receive(5000, &from), c.expected) << c.name;
        // The sender's port must be the one bound to the tag's socket. The descriptor is read
        // after the send, once the datagram has gone out.
        EXPECT_EQ(from, LocalPort(tag->socketFd)) << c.name;
        shown.insert(shown.end(), c.expected.begin(), c.expected.end());
    }
    EXPECT_EQ(ListBytes(env.tx), shown);
    EXPECT_EQ(env.rx.total(), 0u);
    EXPECT_EQ(env.traffic.writeCount(), 0u);  // sent frames go into no record queue
}

TEST_F(UdpSend, RunParametersOutOfRangeSendNothingAndShowNothing) {
    // Each side is tried alone just outside 0 to 1000, so a check that covered only one of them
    // would fail. 70000 does not even fit the 16-bit field, so the check has to work on the wide
    // value.
    const struct {
        std::int64_t left, right;
    } cases[] = {{1001, 300}, {300, 1001}, {-1, 0}, {0, -1}, {70000, 0}};
    for (const auto& c : cases) {
        const SendOutcome out = SendRunParameters(*tag, c.left, c.right, kTransportUdp);
        EXPECT_EQ(out.result, SendResult::kOutOfRange) << c.left << "," << c.right;
        EXPECT_FALSE(out.shown);
    }
    EXPECT_EQ(env.tx.total(), 0u);
    // The bounds themselves go out.
    EXPECT_TRUE(SendRunParameters(*tag, 0, 1000, kTransportUdp).sent());
    const Bytes got = listener.Receive(5000);
    ASSERT_EQ(got.size(), 46u);
    EXPECT_EQ(ReadU16(&got[40]), 0);
    EXPECT_EQ(ReadU16(&got[42]), 1000);
}

// Address 0 would reach this very machine on Linux; the broadcast address is the settings
// reader's "invalid" value. Neither goes out, but the frame is shown all the same.
TEST_F(UdpSend, TagWithoutUsableAddressSendsNothingButShowsTheFrame) {
    const std::uint32_t addresses[] = {0u, 0xFFFFFFFFu};
    for (std::uint32_t a : addresses) {
        tag->ipAddress = a;
        const SendOutcome out = SendRunParameters(*tag, 300, 300, kTransportUdp);
        EXPECT_EQ(out.result, SendResult::kNoAddress) << a;
        EXPECT_TRUE(out.shown);
    }
    tag->ipAddress = Loopback();
    tag->port = 0;
    EXPECT_EQ(SendRunParameters(*tag, 300, 300, kTransportUdp).result, SendResult::kNoAddress);
    // Three refused sends were made, two with a bad address and one with port 0, and each one
    // still adds its 46 bytes to the sent list.
    EXPECT_EQ(env.tx.total(), 3u * 46u);
    // The listener is still bound at the loopback address, so a short silent wait shows that no
    // datagram left in any of the three rounds.
    EXPECT_TRUE(listener.Receive(300).empty());
}

TEST_F(UdpSend, UnknownTransportSendsNothingAndShowsNothing) {
    // An unknown kind is turned down before the frame is shown. This differs from a missing
    // address, where the operator still sees the frame.
    for (int kind : {0, 3, -1}) {
        EXPECT_EQ(SendRunParameters(*tag, 300, 300, kind).result, SendResult::kUnknownTransport);
        EXPECT_EQ(SendAnchorPositions(*tag, env.registry, kind).result, SendResult::kUnknownTransport);
    }
    EXPECT_EQ(env.tx.total(), 0u);
    EXPECT_TRUE(listener.Receive(300).empty());
}

TEST_F(UdpSend, WithoutSentListTheFrameStillGoesOut) {
    // The list is reached through a global pointer that may be null. Without it `shown` is false,
    // but the result of the send does not depend on it.
    g_txDataList.store(nullptr);
    const SendOutcome out = SendRunParameters(*tag, 300, 300, kTransportUdp);
    EXPECT_TRUE(out.sent());
    EXPECT_FALSE(out.shown);
    EXPECT_EQ(listener.Receive(5000).size(), 46u);
}

TEST(SerialSend, WithNoOpenPortTheFrameShowsAndNothingIsSent) {
    CoreEnv env;
    QmTag* tag = env.AddTag(0x2B01);
    // Precondition: no earlier test may have left a port published, or this one would send through
    // it.
    ASSERT_EQ(g_commPort.load(), nullptr);
    const SendOutcome out = SendRunParameters(*tag, 300, 300, kTransportSerial);
    EXPECT_EQ(out.result, SendResult::kNoSerialPort);
    EXPECT_TRUE(out.shown);
    EXPECT_EQ(ListBytes(env.tx), FrameBytes(BuildRunParameters(*tag, 300, 300)));
}

// Bytes arriving on the master side of a pseudo-terminal until `want` are there.
Bytes ReadPty(int fd, std::size_t want, int timeoutMs) {
    Bytes got;
    // Each round counts as 50 ms even if data arrived sooner, so the timeout limits the number of
    // polls: 5000 allows 100. A poll that times out or fails is simply counted. The result may be
    // shorter than `want` after a timeout, or longer, since a read takes up to 512 bytes at once.
    for (int waited = 0; got.size() < want && waited < timeoutMs; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(SerialSend, FramesGoThroughTheOpenPortToAPseudoTerminal) {
    CoreEnv env;
    env.AddAnchor(0x1A01, 1.5, 2, 3);
    QmTag* tag = env.AddTag(0x2B01);
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Raw mode keeps the terminal layer from altering binary data, such as adding a carriage
    // return to a 0x0A byte or echoing input.
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    {
        CQmCommPort port;
        ASSERT_TRUE(port.Open(name, SerialPortNumber(name), 115200));
        ASSERT_TRUE(port.StartWorker());
        // The port is published only after its worker runs, since the send functions find it
        // through this pointer.
        g_commPort.store(&port);
        const Bytes run = FrameBytes(BuildRunParameters(*tag, 300, 300));
        EXPECT_TRUE(SendRunParameters(*tag, 300, 300, kTransportSerial).sent());
        // The first frame is read back completely before the second is sent, so the two can be
        // compared separately.
        EXPECT_EQ(ReadPty(master, run.size(), 5000), run);
        const Bytes apos = FrameBytes(BuildAnchorPositions(*tag, env.registry));
        EXPECT_TRUE(SendAnchorPositions(*tag, env.registry, kTransportSerial).sent());
        EXPECT_EQ(ReadPty(master, apos.size(), 5000), apos);
        Bytes both = run;
        both.insert(both.end(), apos.begin(), apos.end());
        EXPECT_EQ(ListBytes(env.tx), both);
        // Withdrawn before Close and before the object leaves its scope, so the global never
        // points to a closed or destroyed port.
        g_commPort.store(nullptr);
        port.Close();
    }
    close(slave);
    close(master);
}


// The cases of the command list, byte for byte as they leave the console, once over UDP to a
// listener on 127.0.0.1 and once through an open serial port to a pseudo-terminal.
Bytes Frame(std::uint8_t type, const Bytes& body) {
    // Builds a frame independently of the code under test. The body may be at most 255 bytes,
    // because its size is stored in a single byte. The checksum covers the header as well and goes
    // out low byte first.
    Bytes f{0x51, 0x4D, type, static_cast<std::uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (std::uint8_t b : f) sum += b;
    f.push_back(static_cast<std::uint8_t>(sum));
    f.push_back(static_cast<std::uint8_t>(sum >> 8));
    return f;
}

void PutI16(Bytes& b, int v) {
    // Going through unsigned gives negative numbers their two's complement bytes: -200 is 0xFF38
    // and is written as 38 FF.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(v) >> 8));
}

// The first 30 of 40 anchors, tags in between: ids 0x300 + i at x = i m, y = -i cm, z 0.
Bytes FortyAnchorsExpected() {
    Bytes body;
    PutI16(body, 0);
    PutI16(body, 30);  // h
    // This 30 is the number of entries; the one before it is the height in centimetres.
    body.push_back(30);
    for (int i = 0; i < 30; ++i) {
        PutI16(body, 0x300 + i);
        PutI16(body, 100 * i);
        PutI16(body, -i);
        PutI16(body, 0);
    }
    return Frame(0x43, body);
}

// One command with the exact bytes it must produce. The function pointers take everything by
// parameter, so the same row can run with either transport.
struct WireCase {
    const char* name;
    void (*setup)(CoreEnv& env);  // devices besides the target tag 0x2B01 (z 0.3 m)
    SendOutcome (*send)(QmTag& tag, DeviceRegistry& registry, int kind);
    Bytes expected;  // empty: nothing goes out and nothing is shown
};

// Stands at namespace scope so that the lambda in the table can use it without a capture.
const TrackPoint kThreePoints[3] = {{100, -200, 30, 0}, {-32000, 32000, 0, 65535}, {1, 2, 3, 4}};

// The bytes are written out instead of built, so a mistake shared by builder and test helper
// cannot hide. In the first row 1.5 m appears as 96 00 (150), -0.015 m as FF FF (-1), and the sum
// 0x0528 ends the frame as 28 05. The run frame carries the tag id 0x2B01 as 01 2B followed by
// zeros.
const WireCase kWireCases[] = {
    {"three anchors",
     [](CoreEnv& env) {
         env.AddAnchor(0x1A01, 1.5, 2, 3);
         env.AddAnchor(0x1A02, -0.015, 0, 2.999);
         env.AddAnchor(0x1A03, 0, 0, 0);
     },
     [](QmTag& t, DeviceRegistry& r, int kind) { return SendAnchorPositions(t, r, kind); },
     {0x51, 0x4D, 0x43, 0x1D, 0x00, 0x00, 0x1E, 0x00, 0x03, 0x01, 0x1A, 0x96, 0x00, 0xC8, 0x00, 0x2C, 0x01, 0x02,
      0x1A, 0xFF, 0xFF, 0x00, 0x00, 0x2B, 0x01, 0x03, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x05}},
    {"forty anchors",
     [](CoreEnv& env) {
         for (int i = 0; i < 40; ++i) {
             // The extra millimetre puts y at -i - 0.1 cm. Truncation then gives -i reliably,
             // while a product that landed just above -i would lose a whole centimetre.
             env.AddAnchor(static_cast<DeviceId>(0x300 + i), i, -0.01 * i - 0.001, 0);
             if (i % 9 == 4) env.AddTag(static_cast<DeviceId>(0x9000 + i));
         }
     },
     [](QmTag& t, DeviceRegistry& r, int kind) { return SendAnchorPositions(t, r, kind); }, FortyAnchorsExpected()},
    {"no anchors", [](CoreEnv&) {},
     [](QmTag& t, DeviceRegistry& r, int kind) { return SendAnchorPositions(t, r, kind); },
     {0x51, 0x4D, 0x43, 0x05, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x04, 0x01}},
    {"run 300 300", [](CoreEnv&) {},
     [](QmTag& t, DeviceRegistry&, int kind) { return SendRunParameters(t, 300, 300, kind); },
     {0x51, 0x4D, 0x72, 0x28, 0x01, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x2C, 0x01, 0xBF, 0x01}},
    {"run 1001 300", [](CoreEnv&) {},
     [](QmTag& t, DeviceRegistry&, int kind) { return SendRunParameters(t, 1001, 300, kind); }, {}},
    {"three track points", [](CoreEnv&) {},
     [](QmTag& t, DeviceRegistry&, int kind) { return SendTrack(3, kThreePoints, t, kind); },
     {0x51, 0x4D, 0x48, 0x1D, 0x00, 0x00, 0x01, 0x2B, 0x03, 0x64, 0x00, 0x38, 0xFF, 0x1E, 0x00, 0x00, 0x00, 0x00,
      0x83, 0x00, 0x7D, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0xF3, 0x05}},
};

// Where a frame sent with one transport kind arrives.
class WireSink {
public:
    // The test owns its sink through a pointer to this base, so destruction has to be virtual.
    virtual ~WireSink() = default;
    virtual int kind() const = 0;
    // Gives the tag whatever the route needs before a send; for the serial port there is nothing
    // to set.
    virtual void Aim(QmTag& tag) = 0;
    // What arrived: at least `want` bytes, or whatever came within `timeoutMs`.
    virtual Bytes Collect(std::size_t want, int timeoutMs) = 0;
};

class UdpSink : public WireSink {
public:
    int kind() const override { return kTransportUdp; }
    void Aim(QmTag& tag) override {
        tag.ipAddress = Loopback();
        tag.port = listener_.port();
    }
    // The wanted size is not needed here, because a datagram arrives as a whole.
    Bytes Collect(std::size_t, int timeoutMs) override { return listener_.Receive(timeoutMs); }

private:
    Listener listener_;
};

class PtySink : public WireSink {
public:
    // A constructor cannot return a failure, so any failed step just leaves g_commPort without
    // this port; ready() tells the test.
    PtySink() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        termios raw{};
        tcgetattr(master_, &raw);
        cfmakeraw(&raw);
        tcsetattr(master_, TCSANOW, &raw);
        // The order of the conditions matters: the worker starts only on an open port, and the
        // port is published only when both steps succeeded.
        if (port_.Open(name, SerialPortNumber(name), 115200) && port_.StartWorker()) g_commPort.store(&port_);
    }
    ~PtySink() override {
        // Withdraws the pointer first, then closes the port, and closes the terminal's own
        // descriptors last so that the port does not lose its line while still in use.
        g_commPort.store(nullptr);
        port_.Close();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return g_commPort.load() == &port_; }
    int kind() const override { return kTransportSerial; }
    void Aim(QmTag&) override {}
    Bytes Collect(std::size_t want, int timeoutMs) override {
        // A wanted size of 0 would end the loop in ReadPty at once, and a check for silence would
        // pass without listening. Asking for one byte makes it wait out the full time.
        return ReadPty(master_, want == 0 ? 1 : want, timeoutMs);
    }

private:
    int master_ = -1;
    int slave_ = -1;
    CQmCommPort port_;
};

class CommandCasesOnTheWire : public ::testing::TestWithParam<int> {};

TEST_P(CommandCasesOnTheWire, ArriveByteForByteAndShowInTheSentList) {
    std::unique_ptr<WireSink> sink;
    if (GetParam() == kTransportUdp) {
        sink = std::make_unique<UdpSink>();
    } else {
        auto pty = std::make_unique<PtySink>();
        // Checked before the move, while the concrete type is still at hand; ready() is not part
        // of WireSink.
        ASSERT_TRUE(pty->ready());
        sink = std::move(pty);
    }
    for (const WireCase& c : kWireCases) {
        // The sink serves all cases, but registry, queues and sent list are new for each one, so
        // the totals below belong to a single command.
        CoreEnv env;
        QmTag* tag = env.AddTag(0x2B01);
        // 30 cm, the 1E 00 at byte 6 of the expected anchor frames.
        tag->z = 0.3;
        sink->Aim(*tag);
        c.setup(env);
        const SendOutcome out = c.send(*tag, env.registry, sink->kind());
        if (c.expected.empty()) {
            EXPECT_FALSE(out.sent()) << c.name;
            // Silence can only be shown by waiting, so this case always takes the 300 ms; the
            // others return as soon as their bytes are there.
            EXPECT_TRUE(sink->Collect(0, 300).empty()) << c.name;
            EXPECT_EQ(env.tx.total(), 0u) << c.name;
            continue;
        }
        EXPECT_EQ(out.result, SendResult::kSent) << c.name;
        EXPECT_EQ(sink->Collect(c.expected.size(), 5000), c.expected) << c.name;
        EXPECT_EQ(ListBytes(env.tx), c.expected) << c.name;
        EXPECT_EQ(env.traffic.writeCount(), 0u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(UdpAndSerial, CommandCasesOnTheWire, ::testing::Values(kTransportUdp, kTransportSerial),
                         [](const ::testing::TestParamInfo<int>& p) {
                             // Names the two runs in place of an index. Test names may contain
                             // only letters, digits and underscores, hence no hyphen or blank.
                             return std::string(p.param == kTransportUdp ? "Udp" : "PseudoTerminal");
                         });

}  // namespace
}  // namespace ostrel
