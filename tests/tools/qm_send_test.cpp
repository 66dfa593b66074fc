// The command-line sender: runs the built qm-send against a settings file and a UDP listener
// (or a pseudo-terminal) of this test, and checks what arrives, what it prints and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/udp_listener.h"
#include "devices/commands.h"
#include "devices/registry.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

const char kQmSend[] = OSTREL_BINARY_DIR "/tools/qm-send/qm-send";

using Listener = testing::UdpListener;

// A status of -1 matches none of the exit codes the tests expect (0, 1 and 2), so a run without a
// normal exit fails its check.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    // Splits at newlines. A last line without one still counts, a final newline adds no empty
    // line, and empty output gives an empty vector.
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

// A path that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Two upper-case digits per byte with single spaces between them and none at the ends: {0x51,
// 0x0A} becomes "51 0A". The buffer needs three bytes for the digits and the terminator.
std::string HexText(const Bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

class QmSend : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qm-send-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        WriteSettings(true);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    // Overwrites console.ini, so a test may call it again to replace what SetUp wrote. The anchor
    // positions and the 0.3 height are repeated by hand in
    // SendsEachCommandOverUdpAndPrintsItsBytes, and a change here must be made there too. Tag 2B02
    // has a height but no address in either variant.
    void WriteSettings(bool withAddress) {
        std::ofstream f(settings());
        f << "[transfer]\r\nuse=1\r\ndestport=" << listener_.port() << "\r\n"
          << "[anchorname]\r\n1A01=A1\r\n"
          << "[anchorpos]\r\n1A01=1.5,2,3\r\n1A02=-0.015,0,2.999\r\n"
          << "[tagheight]\r\n2B01=0.3\r\n2B02=0\r\n";
        if (withAddress) f << "[tagip]\r\n2B01=127.0.0.1\r\n";
    }
    std::string settings() const { return dir_ + "/console.ini"; }
    // Binary mode keeps the line ends just as given. The stream closes on return, so the content
    // is on disk before the tool is started.
    std::string WriteFile(const std::string& name, const std::string& text) {
        std::ofstream f(dir_ + "/" + name, std::ios::binary);
        f << text;
        return dir_ + "/" + name;
    }

    // The arguments go through the shell as they are, so callers put paths in single quotes
    // themselves. Both output files are overwritten by the next run, which is why they are read
    // back here. The call blocks until the tool has ended.
    ToolRun Exec(const std::string& args) {
        const std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
        const std::string cmd = std::string("'") + kQmSend + "' " + args + " >'" + out + "' 2>'" + err + "'";
        ToolRun r;
        int s = std::system(cmd.c_str());
        r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    // The trailing space lets a caller append the command or further options directly.
    std::string Base() const { return "--settings '" + settings() + "' --tag 2B01 "; }

    // The same registry the tool reads, built here for the expected frames.
    static Bytes Expected(const CommandFrame& f) { return Bytes(f.bytes.begin(), f.bytes.begin() + f.size); }

    std::string dir_;
    // Constructed with the fixture, before SetUp runs, so its port is known when the settings are
    // written. Each test gets a fixture of its own and with it a fresh listener.
    Listener listener_;
};

TEST_F(QmSend, SendsEachCommandOverUdpAndPrintsItsBytes) {
    DeviceRegistry reg;
    QmTag* tag = nullptr;
    {
        // The lock covers the lookups and the writes to the entries, and the block releases it
        // before the frame builders are handed the registry.
        std::lock_guard<std::mutex> g(reg.lock());
        QmAnchor* a = reg.LookupAnchor(0x1A01, true);
        a->x = 1.5, a->y = 2, a->z = 3;
        a = reg.LookupAnchor(0x1A02, true);
        a->x = -0.015, a->y = 0, a->z = 2.999;
        tag = reg.LookupTag(0x2B01, true);
        tag->z = 0.3;
    }
    const TrackPoint pts[3] = {{100, -200, 30, 0}, {-32000, 32000, 0, 65535}, {1, 2, 3, 4}};
    // Holds the same three points as pts, but dressed up with a comment line, a blank line, spaces
    // after commas, CRLF ends and a last line without a newline. The second point sits on the
    // limits of the accepted ranges.
    const std::string csv = WriteFile("track.csv", "# x,y,z,t\r\n100,-200,30,0\r\n\r\n-32000, 32000, 0, 65535\r\n1,2,3,4");
    const struct {
        std::string args;
        Bytes expected;
        std::string textStart;
    } cases[] = {
        {"anchors", Expected(BuildAnchorPositions(*tag, reg)), "APOSRSP{seq: 0, h: 30, n: 2"},
        {"run 300 300", Expected(BuildRunParameters(*tag, 300, 300)), "RUNPARAM{tagid: 2B01, left: 300, right: 300}"},
        {"run 0 1000", Expected(BuildRunParameters(*tag, 0, 1000)), "RUNPARAM{"},
        {"track '" + csv + "'", Expected(BuildTrack(pts, 3, *tag)), "SETTRACK{seq: 0, id: 2b01, num: 3"},
    };
    for (const auto& c : cases) {
        const ToolRun r = Exec(Base() + c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        const Bytes got = listener_.Receive(10000);
        EXPECT_EQ(got, c.expected) << c.args;
        const std::vector<std::string> lines = r.lines();
        // One line each for the destination, the bytes in hex and the message as text. The
        // assertion is fatal because the indexing below relies on it.
        ASSERT_EQ(lines.size(), 3u) << c.args << "\n" << r.out;
        EXPECT_NE(lines[0].find("127.0.0.1:" + std::to_string(listener_.port())), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], HexText(c.expected)) << c.args;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(lines[2].rfind(c.textStart, 0), 0u) << c.args << ": " << lines[2];
    }
}

TEST_F(QmSend, LongTrackIsCutToOneFrameAndSaysSo) {
    std::string text;
    for (int i = 0; i < 33; ++i) text += std::to_string(i) + ",0,0," + std::to_string(i * 10) + "\n";
    const std::string csv = WriteFile("long.csv", text);
    const ToolRun r = Exec(Base() + "track '" + csv + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("33 points"), std::string::npos) << r.err;
    const Bytes got = listener_.Receive(10000);
    // 31 points are the most that fit, because the length is a single byte: 5 + 8 * 31 = 253,
    // while a 32nd point would need 261. With the 6 bytes around the body the frame has 259.
    ASSERT_EQ(got.size(), 11u + 8u * 31u);
    EXPECT_EQ(got[3], 5 + 8 * 31);
    EXPECT_EQ(got[8], 31);
}

TEST_F(QmSend, BadInputExitsWithStatus2AndSendsNothing) {
    const std::string badCsv = WriteFile("bad.csv", "1,2,3,4\n5,6,7,8\n9,x,11,12\n");
    const std::string fiveFields = WriteFile("five.csv", "1,2,3,4,5\n");
    const std::string threeFields = WriteFile("three.csv", "\n1,2,3\n");
    // 32001 is one past the limit, and the valid first line shows that the reported number is that
    // of the offending line.
    const std::string farX = WriteFile("far.csv", "0,0,0,0\n32001,0,0,0\n");
    const std::string lateT = WriteFile("late.csv", "0,0,0,65536\n");
    const std::string negT = WriteFile("neg.csv", "0,0,0,-1\n");
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--settings '" + settings() + "' --tag 2B09 anchors", "2B09"},
        {"--settings '" + settings() + "' --tag 1A01 anchors", "1A01"},  // an anchor is not a tag
        {"--settings '" + settings() + "' --tag xyz anchors", "xyz"},
        {"--settings '" + dir_ + "/missing.ini' --tag 2B01 anchors", "missing.ini"},
        {"--tag 2B01 anchors", "--settings"},
        {"--settings '" + settings() + "' anchors", "--tag"},
        {Base(), "command"},
        {Base() + "jump", "jump"},
        {Base() + "run 1001 300", "0..1000"},
        {Base() + "run 300 1001", "0..1000"},
        {Base() + "run -1 0", "0..1000"},
        {Base() + "run 3x 0", "integer"},
        {Base() + "run 300", "LEFT"},
        {Base() + "track '" + badCsv + "'", "bad.csv:3:"},
        {Base() + "track '" + fiveFields + "'", "five.csv:1:"},
        {Base() + "track '" + threeFields + "'", "three.csv:2:"},
        {Base() + "track '" + farX + "'", "far.csv:2:"},
        {Base() + "track '" + lateT + "'", "late.csv:1:"},
        {Base() + "track '" + negT + "'", "neg.csv:1:"},
        {Base() + "track '" + dir_ + "/none.csv'", "none.csv"},
        {Base() + "--bogus anchors", "--bogus"},
        {Base() + "--baud 9600 anchors", "--serial"},
    };
    for (const auto& c : cases) {
        const ToolRun r = Exec(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.args;
    }
    // One check after the loop covers all the cases, since a datagram sent by an earlier run would
    // still be waiting in the socket.
    EXPECT_TRUE(listener_.Receive(200).empty());
}

TEST_F(QmSend, TagWithoutAddressIsRefused) {
    // Leaves out the [tagip] section, so the tag is still known through its height but has no
    // destination.
    WriteSettings(false);
    const ToolRun r = Exec(Base() + "run 300 300");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tagip"), std::string::npos) << r.err;
    EXPECT_TRUE(listener_.Receive(200).empty());
}

TEST_F(QmSend, SerialDeviceThatCannotTakeTheFrameExitsWithStatus1) {
    // A regular file can be opened, so this case gets past the open and must be refused for not
    // being a terminal.
    const std::string plain = WriteFile("plain.txt", "not a terminal\n");
    const struct {
        std::string device;
        std::string message;
    } cases[] = {
        {dir_ + "/no-such-tty", "cannot open"},
        {plain, "not a serial device"},
    };
    for (const auto& c : cases) {
        const ToolRun r = Exec(Base() + "--serial '" + c.device + "' run 300 300");
        EXPECT_EQ(r.status, 1) << c.device;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The file must be unchanged, which shows that the frame was not written before the refusal.
    EXPECT_EQ(ReadAll(plain), "not a terminal\n");
    EXPECT_TRUE(listener_.Receive(100).empty());
}

TEST_F(QmSend, HelpDescribesTheCommands) {
    const ToolRun r = Exec("--help");
    EXPECT_EQ(r.status, 0);
    // at() throws when nothing was printed, which fails the test instead of reading past the end.
    EXPECT_EQ(r.lines().at(0),
              "usage: qm-send --settings FILE --tag ID [--serial DEVICE [--baud N]] anchors | run LEFT RIGHT | "
              "track FILE.csv");
    for (const char* word : {"x,y,z,t", "0 to 1000", "-32000..32000", "0..65535", "exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(QmSend, WritesTheFrameToASerialDevice) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(master, &raw);
    // Raw mode passes the frame through unchanged; with output processing on, a 0x0A byte could
    // arrive as 0x0D 0x0A. On Linux, settings made through the master apply to the slave side.
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    // 380400 has no constant of its own in termios, so the second round covers a non-standard
    // rate. A pseudo-terminal carries the bytes whatever the rate is.
    for (int baud : {115200, 380400}) {
        const ToolRun r = Exec(Base() + "--serial '" + name + "' --baud " + std::to_string(baud) + " run 300 300");
        EXPECT_EQ(r.status, 0) << r.err;
        Bytes got;
        // The frame may arrive in pieces, so reading goes on until its 46 bytes are there. 200
        // polls of 50 ms limit the wait to about 10 seconds.
        for (int i = 0; i < 200 && got.size() < 46; ++i) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, Expected(BuildRunParameters(DeviceId{0x2B01}, 300, 300))) << baud;
        const std::vector<std::string> lines = r.lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], HexText(got));
    }
    // The settings do hold an address for this tag, so this shows that --serial replaces the UDP
    // send and does not add to it.
    EXPECT_TRUE(listener_.Receive(100).empty());
    close(slave);
    close(master);
}

}  // namespace
}  // namespace ostrel
