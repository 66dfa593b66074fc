// The traffic simulator against sockets and pseudo-terminals of this test: what its scenario
// sends is checked frame by frame, flood sends its count, listen prints what it receives.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/text.h"
#include "protocol/dispatcher.h"
#include "protocol/render.h"
#include "protocol/wire.h"
#include "support/child_process.h"
#include "support/core_env.h"

namespace ostrel {
namespace {

using testing::ChildProcess;
using testing::SplitLines;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string kSim = OSTREL_BINARY_DIR "/tools/qm-sim/qm-sim";
// An upper limit for a hanging child, not a delay: the waits end as soon as their condition is
// met.
constexpr int kWaitMs = 30000;

// Takes a raw wait status. A negative value is how DrainUntilExit reports a child that did not
// end, so it matches no code, and neither does death by a signal.
bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A UDP socket on 127.0.0.1 with an ephemeral port and a large receive buffer.
class Receiver {
public:
    Receiver() {
        // Non-blocking, because Drain reads until recv has nothing left. Close-on-exec keeps the
        // socket out of the simulator's process.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int size = 16 << 20;
        // The forced variant may exceed the system limit but needs a privilege. Without it the
        // plain option is used, which the kernel silently caps at that limit.
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t len = sizeof size;
        // Reads back what was really granted, since the request may have been capped. The flood
        // test uses this value to decide whether it can insist on receiving every datagram.
        getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
        bufferBytes_ = size;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        len = sizeof a;
        // Binding to port 0 lets the kernel choose, so the port is only known by asking the socket
        // afterwards.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd_); }
    std::uint16_t port() const { return port_; }
    int bufferBytes() const { return bufferBytes_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Takes every datagram waiting now (waiting up to waitMs for the first).
    void Drain(std::vector<Bytes>& into, int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return;
        // Larger than any UDP payload, so no datagram is cut short.
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // An empty queue shows up as an error here and ends the loop. A zero-length datagram
            // gives n == 0 and is kept as an empty entry.
            if (n < 0) return;
            into.emplace_back(buf, buf + n);
        }
    }
    // Drains while `child` runs (waiting up to pollMs at a time, kWaitMs in all), then what
    // came last; the child's wait status, or -1 when it did not end in time.
    int DrainUntilExit(ChildProcess& child, std::vector<Bytes>& into, int pollMs) {
        int status = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            // Draining comes before the exit check in each pass, so the receive buffer keeps being
            // emptied while the child is sending.
            Drain(into, pollMs);
            status = child.Wait(0);
            if (status >= 0) break;
        }
        // Datagrams may have arrived between the last drain and the child's exit.
        Drain(into, 100);
        return status;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int bufferBytes_ = 0;
};

// Whole, well-formed frames of a buffer; false when anything else is in it.
bool SplitFrames(const Bytes& d, std::vector<Bytes>& frames) {
    // A frame is two magic bytes, a type, a body length, the body and a two-byte checksum, so its
    // size is the length plus 6: a length of 32 makes a 38-byte frame. An empty buffer succeeds
    // and adds nothing. On failure, the frames found before the bad spot stay in the output.
    std::size_t i = 0;
    while (i < d.size()) {
        // Six bytes are the smallest possible frame, and checking for them first makes it valid to
        // read the length at i + 3.
        if (d.size() - i < 6 || d[i] != kMagic0 || d[i + 1] != kMagic1) return false;
        std::size_t n = d[i + 3] + 6u;
        if (i + n > d.size()) return false;
        Bytes f(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + n));
        if (ReadU16(&f[n - 2]) != FrameChecksum(f.data(), f[3])) return false;
        frames.push_back(f);
        i += n;
    }
    return true;
}

struct AnchorAt {
    double x, y, z;
};

// Written into the settings by ScenarioSettings and used again by CheckScenario to compute the
// expected ranges, so both sides follow a change made here. The anchors are the corners of a 12 by
// 8 m hall, all 2.5 m high.
const std::map<std::uint64_t, AnchorAt> kAnchors = {
    {0x1A01, {0, 0, 2.5}}, {0x1A02, {12, 0, 2.5}}, {0x1A03, {12, 8, 2.5}}, {0x1A04, {0, 8, 2.5}}};
const std::set<std::uint64_t> kTags = {0x2B01, 0x2B02};

std::string ScenarioSettings(const TempDir& dir) {
    std::string path = dir.path() + "/hall.ini";
    std::ofstream f(path, std::ios::binary);
    f << "[anchorname]\n1A01=A1\n1A02=A2\n1A03=A3\n1A04=A4\n[anchorpos]\n";
    // Only the id is an integer, so hex affects it alone and the coordinates stay decimal: the
    // second entry becomes "1A02=12,0,2.5".
    for (const auto& [id, a] : kAnchors) f << std::hex << std::uppercase << id << std::dec << "=" << a.x << "," << a.y
                                           << "," << a.z << "\n";
    // CheckScenario expects these two heights as the z of every position, so they must be changed
    // together.
    f << "[tagname]\n2B01=机器人1\n[tagheight]\n2B01=0.3\n2B02=0.5\n";
    return path;
}

// Checks a scenario's frames: types, ids, one TOF per anchor per round with consecutive
// sequence numbers (at most a rare skipped round), ranges that fit the reported positions,
// plausible diagnostics, smooth motion inside the hall, and heartbeats counting up.
void CheckScenario(const std::vector<Bytes>& frames, double seconds, double rate) {
    // Grouping by tag and then by sequence number lets each position look up the measurements of
    // its own round, whatever order the frames came in.
    std::map<std::uint64_t, std::map<std::uint16_t, std::vector<Bytes>>> tofByTag;
    std::map<std::uint64_t, std::vector<Bytes>> posByTag;
    std::map<std::uint64_t, std::vector<std::uint16_t>> beats;
    for (const auto& f : frames) {
        switch (f[2]) {
            case kTypeTof:
                // The size is asserted before any field is read, so the fixed offsets below stay
                // inside the frame. A fatal failure returns from this function only, not from the
                // calling test.
                ASSERT_EQ(f.size(), 38u);
                ASSERT_TRUE(kTags.count(ReadU64(&f[6]))) << std::hex << ReadU64(&f[6]);
                ASSERT_TRUE(kAnchors.count(ReadU64(&f[14])));
                tofByTag[ReadU64(&f[6])][ReadU16(&f[4])].push_back(f);
                break;
            case kTypePosFloat:
                ASSERT_EQ(f.size(), 32u);
                ASSERT_TRUE(kTags.count(ReadU64(&f[6])));
                posByTag[ReadU64(&f[6])].push_back(f);
                break;
            case kTypeHeartbeat:
                ASSERT_EQ(f.size(), 18u);
                ASSERT_TRUE(kAnchors.count(ReadU64(&f[6])));
                // The heartbeat number is read with ReadU16BE, unlike the sequence numbers of the
                // other two types.
                beats[ReadU64(&f[6])].push_back(ReadU16BE(&f[4]));
                break;
            default:
                FAIL() << "unexpected type " << int(f[2]);
        }
    }
    const double rounds = seconds * rate;
    ASSERT_EQ(posByTag.size(), kTags.size());
    for (const auto& [tag, positions] : posByTag) {
        // Half of the nominal rounds is enough, to allow for a slow machine. At 2.5 s and 20 per
        // second that is 25 to 52 positions for each tag.
        EXPECT_GE(positions.size(), rounds * 0.5) << std::hex << tag;
        EXPECT_LE(positions.size(), rounds + 2) << std::hex << tag;
        int gaps = 0;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const Bytes& p = positions[i];
            float x = ReadF32(&p[14]), y = ReadF32(&p[18]), z = ReadF32(&p[22]);
            EXPECT_TRUE(x > -0.2 && x < 12.2 && y > -0.2 && y < 8.2) << x << "," << y;
            EXPECT_FLOAT_EQ(z, tag == 0x2B01 ? 0.3f : 0.5f);
            std::uint16_t seq = ReadU16(&p[4]);
            // The TOF round of this position: one measurement from each anchor, fitting the range.
            const auto& round = tofByTag[tag][seq];
            // Looking up a missing round creates an empty one, so a position without measurements
            // fails here on its size.
            ASSERT_EQ(round.size(), kAnchors.size()) << "seq " << seq;
            std::set<std::uint64_t> anchorsSeen;
            for (const auto& t : round) {
                const AnchorAt& a = kAnchors.at(ReadU64(&t[14]));
                // Together with the round's size this proves one measurement per anchor: four
                // measurements with one anchor repeated would leave only three ids in the set.
                anchorsSeen.insert(ReadU64(&t[14]));
                double d = std::sqrt((x - a.x) * (x - a.x) + (y - a.y) * (y - a.y) + (z - a.z) * (z - a.z));
                // The range is in hundredths of a metre, so 250 means 2.5 m. It may differ by 0.3
                // m from the distance between the reported position and the anchor.
                EXPECT_NEAR(ReadU16(&t[22]) / 100.0, d, 0.3);
                std::int32_t q = SignalQuality(ReadU16(&t[26]), ReadU16(&t[28]), ReadU16(&t[30]), ReadU16(&t[32]),
                                               ReadU16(&t[34]));
                EXPECT_GE(q, 0);
                EXPECT_LE(q, 15);
            }
            EXPECT_EQ(anchorsSeen.size(), kAnchors.size());
            if (i > 0) {
                const Bytes& prev = positions[i - 1];
                // The cast back to 16 bits keeps the difference right when the counter wraps: 0
                // after 65535 is a step of 1.
                std::uint16_t step = static_cast<std::uint16_t>(seq - ReadU16(&prev[4]));
                EXPECT_TRUE(step == 1 || step == 2) << "step " << step;
                gaps += step == 2;
                double moved = std::hypot(x - ReadF32(&prev[14]), y - ReadF32(&prev[18]));
                // Allows 1.5 m/s plus 0.15 m of scatter. At 20 rounds per second that is 0.225 m
                // for a step of 1 and 0.3 m across a skipped round.
                EXPECT_LT(moved, 1.5 * step / rate + 0.15) << "jump of " << moved << " m";
            }
        }
        EXPECT_LE(gaps, 2);
    }
    ASSERT_EQ(beats.size(), kAnchors.size());
    for (const auto& [anchor, seqs] : beats) {
        // Needs a duration of at least one second, because the unsigned subtraction would wrap
        // below that. For 2.5 s the cast gives 2, so one heartbeat per anchor is enough.
        EXPECT_GE(seqs.size(), static_cast<std::size_t>(seconds) - 1);
        for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<std::uint16_t>(seqs[i - 1] + 1), seqs[i]);
    }
}

TEST(QmSim, ScenarioOverUdpFollowsTheSettings) {
    TempDir dir;
    Receiver rx;
    ChildProcess sim;
    // Must agree with the --rate and --duration strings passed below, since CheckScenario derives
    // its limits from these numbers.
    const double seconds = 2.5, rate = 20;
    ASSERT_TRUE(sim.Start(kSim, {"scenario", "--settings", ScenarioSettings(dir), "--udp", rx.address(), "--rate",
                                 "20", "--duration", "2.5", "--seed", "7"}));
    std::vector<Bytes> datagrams;
    const int status = rx.DrainUntilExit(sim, datagrams, 50);
    ASSERT_TRUE(ExitedWith(status, 0)) << sim.err();
    std::vector<Bytes> frames;
    std::size_t multi = 0;
    for (const auto& d : datagrams) {
        std::size_t before = frames.size();
        ASSERT_TRUE(SplitFrames(d, frames)) << testing::SplitLines(sim.err()).size();
        // Adds one for each datagram that held more than one frame.
        multi += frames.size() - before > 1;
    }
    EXPECT_GT(multi, 0u) << "several frames per datagram now and then";
    CheckScenario(frames, seconds, rate);
}

TEST(QmSim, ScenarioIntoAPseudoTerminal) {
    TempDir dir;
    int master = -1, slave = -1;
    char name[256];
    termios raw{};
    // Given to openpty so that the terminal is raw from the start, with no echo or newline
    // translation that would alter the binary frames.
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // The simulator opens the slave by its name and must not inherit these descriptors. Keeping
    // this one open in the test means the simulator's exit does not close the last slave, after
    // which reads from the master would fail on Linux.
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Lets the final read loop stop when the terminal is empty instead of blocking.
    fcntl(master, F_SETFL, O_NONBLOCK);
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(kSim, {"scenario", "--settings", ScenarioSettings(dir), "--serial", name, "--baud",
                                 "921600", "--rate", "10", "--duration", "2"}));
    Bytes stream;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int status = -1;
    std::uint8_t buf[65536];
    // The terminal buffers only a limited amount, so it has to be read while the simulator runs,
    // or the writer could stall.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) stream.insert(stream.end(), buf, buf + n);
        }
        status = sim.Wait(0);
        if (status >= 0) break;
    }
    for (;;) {  // what is still in the terminal
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        stream.insert(stream.end(), buf, buf + n);
    }
    // Closed before the assertions, because a fatal failure leaves the test at once.
    close(master);
    close(slave);
    ASSERT_TRUE(ExitedWith(status, 0)) << sim.err();
    std::vector<Bytes> frames;
    ASSERT_TRUE(SplitFrames(stream, frames)) << "the byte stream holds only whole frames";
    CheckScenario(frames, 2, 10);
}

TEST(QmSim, FloodSendsItsCountOfWellFormedDatagrams) {
    Receiver rx;
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(kSim, {"flood", "--udp", rx.address(), "--count", "3000", "--threads", "3",
                                 "--frames-per-datagram", "3", "--rate", "20000"}));
    std::vector<Bytes> datagrams;
    const int status = rx.DrainUntilExit(sim, datagrams, 20);
    ASSERT_TRUE(ExitedWith(status, 0)) << sim.err();
    // 3000 datagrams of 3 frames make 9000. The trailing space keeps a longer number from
    // matching.
    EXPECT_NE(sim.out().find("datagrams=3000 frames=9000 "), std::string::npos) << sim.out();
    // Loopback drops only when the receive buffer overflows; a forced large buffer holds all.
    if (rx.bufferBytes() >= (8 << 20)) {
        EXPECT_EQ(datagrams.size(), 3000u);
    }
    EXPECT_GT(datagrams.size(), 0u);
    EXPECT_LE(datagrams.size(), 3000u);
    // insert reports false for a pair already present, so each combination of tag id and sequence
    // number may occur just once over all threads.
    std::set<std::pair<std::uint64_t, std::uint16_t>> seen;
    for (const auto& d : datagrams) {
        std::vector<Bytes> frames;
        ASSERT_TRUE(SplitFrames(d, frames));
        ASSERT_EQ(frames.size(), 3u);
        for (const auto& f : frames) {
            ASSERT_EQ(f[2], kTypePosFloat);
            EXPECT_TRUE(seen.insert({ReadU64(&f[6]), ReadU16(&f[4])}).second) << "every frame numbered apart";
        }
    }
}

// Builds the expected text with the project's own renderer, so listen is checked for printing the
// same text, while the wording itself is not checked here.
std::string SentText(const Bytes& f) {
    char16_t buf[1024];
    int n = RenderMessageText(f.data(), static_cast<int>(f.size()), 1, buf, 1024);
    return Utf16ToUtf8(std::u16string_view(buf, static_cast<std::size_t>(n)));
}

Bytes RunParamFrame(std::uint64_t tag, std::uint16_t left, std::uint16_t right) {
    // Offsets count from the start of the frame, and the body begins at 4. The last field at 42
    // therefore ends at 44, which is 4 + 40, and the checksum makes 46 bytes.
    return testing::Body(40).u64(4, tag).u16(36, 1).u16(40, left).u16(42, right).frame(kTypeRunParam);
}

Bytes TrackFrame(std::uint16_t id) {
    // Five bytes come before the points, with the id at 6 and the count at 8, followed by two
    // points of 8 bytes: three signed coordinates and an unsigned time.
    return testing::Body(5 + 16)
        .u16(6, id)
        .u8(8, 2)
        .i16(9, 100).i16(11, -200).i16(13, 30).u16(15, 500)
        .i16(17, 300).i16(19, 400).i16(21, 30).u16(23, 0)
        .frame(kTypeSetTrack);
}

// "hex<TAB>text" lines, one per frame.
void ExpectPrinted(const std::string& out, const std::vector<Bytes>& frames) {
    auto lines = SplitLines(out);
    // Fatal, because the loop indexes the lines by frame number.
    ASSERT_EQ(lines.size(), frames.size()) << out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string hex;
        static const char kDigits[] = "0123456789ABCDEF";
        for (std::size_t k = 0; k < frames[i].size(); ++k) {
            if (k) hex += ' ';
            hex += kDigits[frames[i][k] >> 4];
            hex += kDigits[frames[i][k] & 15];
        }
        EXPECT_EQ(lines[i], hex + "\t" + SentText(frames[i]));
    }
}

TEST(QmSim, ListenPrintsUdpCommandsAndEndsAfterItsCount) {
    const std::uint16_t port = testing::FreeUdpPort();
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(kSim, {"listen", "--udp-listen", std::to_string(port), "--count", "3", "--timeout", "30"}));
    // A datagram sent before the port is bound would be lost, so the test first waits for the tool
    // to announce itself on stderr.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (sim.err().find("listening") == std::string::npos && std::chrono::steady_clock::now() < until) sim.Pump(50);
    ASSERT_NE(sim.err().find("listening"), std::string::npos) << sim.err();
    std::vector<Bytes> frames = {RunParamFrame(0x2B01, 300, 300), TrackFrame(0x2B01), RunParamFrame(0x2B02, 0, 1000)};
    ASSERT_TRUE(testing::SendLoopback(port, frames[0].data(), frames[0].size()));
    // --count counts frames and not datagrams: these two datagrams carry the three frames that end
    // the run.
    Bytes two = frames[1];  // two frames in one datagram
    two.insert(two.end(), frames[2].begin(), frames[2].end());
    ASSERT_TRUE(testing::SendLoopback(port, two.data(), two.size()));
    ASSERT_TRUE(ExitedWith(sim.Wait(kWaitMs), 0)) << sim.err();
    ExpectPrinted(sim.out(), frames);
}

TEST(QmSim, ListenTimesOutWithStatusOne) {
    const std::uint16_t port = testing::FreeUdpPort();
    std::string out;
    // The timeout accepts fractions of a second. Running out of time gives status 1, which sets it
    // apart from the status 2 of bad arguments.
    EXPECT_TRUE(ExitedWith(testing::RunToEnd(kSim, {"listen", "--udp-listen", std::to_string(port), "--count", "1",
                                                    "--timeout", "0.3"},
                                             &out),
                           1));
    EXPECT_TRUE(out.empty()) << out;
}

// Serial listen reassembles frames from a stream: stray bytes, a repeated first magic byte,
// frames split over writes and frames back to back.
TEST(QmSim, ListenReassemblesSerialFrames) {
    int master = -1, slave = -1;
    char name[256];
    termios raw{};
    // Without raw mode the terminal would hold input back until a newline and could treat bytes
    // such as 0x7F as editing keys.
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(kSim, {"listen", "--serial", name, "--count", "3", "--timeout", "30"}));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (sim.err().find("listening") == std::string::npos && std::chrono::steady_clock::now() < until) sim.Pump(50);
    std::vector<Bytes> frames = {TrackFrame(0x2B03), RunParamFrame(0x2B03, 10, 20), RunParamFrame(0x2B03, 30, 40)};
    // Two stray bytes, then a false start, then the real first byte of frame 0, whose own copy is
    // skipped below. A reader that dropped both 0x51 bytes on the mismatch would lose the frame.
    Bytes stream = {0x00, 0x4D, 0x51, 0x51};
    stream.insert(stream.end(), frames[0].begin() + 1, frames[0].end());
    stream.push_back(0x7F);
    for (std::size_t i = 1; i < frames.size(); ++i) stream.insert(stream.end(), frames[i].begin(), frames[i].end());
    // The 123 bytes go out in 25 writes, 24 of five bytes and one of three, so frame borders fall
    // inside the pieces.
    for (std::size_t i = 0; i < stream.size(); i += 5) {
        std::size_t n = std::min<std::size_t>(5, stream.size() - i);
        ASSERT_EQ(write(master, stream.data() + i, n), static_cast<ssize_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both ends stay open until the tool has ended, so it does not see a hangup while still
    // reading.
    int status = sim.Wait(kWaitMs);
    close(master);
    close(slave);
    ASSERT_TRUE(ExitedWith(status, 0)) << sim.err();
    ExpectPrinted(sim.out(), frames);
}

TEST(QmSim, HelpAndBadArguments) {
    std::string out;
    EXPECT_TRUE(ExitedWith(testing::RunToEnd(kSim, {"--help"}, &out), 0));
    EXPECT_NE(out.find("scenario"), std::string::npos);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"scenario"},
        {"scenario", "--udp", "nohost"},
        {"scenario", "--udp", "127.0.0.1:0"},
        {"scenario", "--udp", "127.0.0.1:9", "--serial", "/dev/null"},
        {"scenario", "--udp", "127.0.0.1:9", "--rate", "-1"},
        {"scenario", "--udp", "127.0.0.1:9", "--settings", "/nonexistent/x.ini"},
        {"flood", "--udp", "127.0.0.1:9"},
        {"flood", "--udp", "127.0.0.1:9", "--count", "0"},
        {"flood", "--count", "10"},
        {"listen"},
        {"listen", "--udp-listen", "0"},
        {"listen", "--udp-listen", "9", "--timeout", "x"},
    };
    for (const auto& args : cases) {
        std::string err;
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_TRUE(ExitedWith(testing::RunToEnd(kSim, args, nullptr, &err), 2)) << joined;
        // Position 0 means the message must start with the program's name, with nothing printed to
        // stderr before it.
        EXPECT_EQ(err.find("qm-sim:"), 0u) << joined << err;
    }
}

}  // namespace
}  // namespace ostrel
