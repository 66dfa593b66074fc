/*
 * Checks how TransportControl opens, loses and stops its UDP and serial transports. A port text or
 * device path goes in; the outcome is read from the opened flags and from the event queue, where
 * value[0] carries the port number, and a frame sent to the open port must arrive as a traffic
 * record. Serial tests use a pseudo-terminal as the device and also follow g_commPort, which is
 * set on a successful open and cleared on failure or Stop. A separate fixture writes settings
 * files and checks which transport kind they select.
 */
#include "app/transport_control.h"

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/paths.h"
#include "app/settings.h"
#include "support/child_process.h"
#include "transport/transport_fixture.h"

namespace ostrel {
namespace {

using testing::AckFrame;
using testing::FreeUdpPort;
using testing::SendLoopback;

// Widens byte by byte, which is right for ASCII only; that covers the port texts used here.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Owns both ends of a pseudo-terminal. If openpty fails, the path stays empty and the descriptors
// stay at -1, so a test can detect it through the path.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) path = ::ttyname(slave);
    }
    ~Pty() {
        CloseMaster();
        if (slave >= 0) ::close(slave);
    }
    void CloseMaster() {
        if (master >= 0) ::close(master);
        // Resetting the descriptor makes a second call harmless. The destructor calls this again,
        // and by then the old number could belong to another open file.
        master = -1;
    }
};

class TransportControlTest : public testing::RecordFixture {
protected:
    std::vector<std::int32_t> Codes() const {
        std::vector<std::int32_t> out;
        for (const EventPayload& e : Events()) out.push_back(e.code);
        return out;
    }
};

TEST_F(TransportControlTest, UdpPortTextsWithoutAUsablePortAreRefused) {
    // Empty, wordless and zero texts all give port 0, which is refused instead of binding a
    // random port; the operator may try again.
    for (const char* text : {"", "abc", "0", "  "}) {
        SCOPED_TRACE(text);
        // Events pile up over the four texts, so each round compares with the count taken before
        // it and looks at the last event only.
        const std::uint64_t before = events_->writeCount();
        TransportControl tc(kTransportUdp);
        EXPECT_FALSE(tc.OpenUdp(Utf16(text)));
        EXPECT_FALSE(tc.opened());
        EXPECT_FALSE(tc.udp().listening());
        auto ev = Events();
        ASSERT_EQ(events_->writeCount(), before + 1);
        EXPECT_EQ(ev.back().code, kEventUdpOpenFailed);
        EXPECT_EQ(ev.back().value[0], 0);
    }
}

TEST_F(TransportControlTest, UdpOpensOnceFromTheLeadingNumberOfThePortText) {
    TransportControl tc(kTransportUdp);
    const std::uint16_t port = FreeUdpPort();
    // A leading blank and trailing letters surround the number: only the digits between them may
    // decide the port.
    const std::u16string text = u" " + Utf16(std::to_string(port)) + u"xyz";
    ASSERT_TRUE(tc.OpenUdp(text));
    EXPECT_TRUE(tc.opened());
    EXPECT_EQ(tc.udp().port(), port);
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, kEventUdpListening);
    EXPECT_EQ(ev[0].value[0], port);

    // Pressing open again does nothing: no second start, no event.
    EXPECT_FALSE(tc.OpenUdp(text));
    EXPECT_FALSE(tc.OpenUdp(u"1"));
    EXPECT_EQ(events_->writeCount(), 1u);

    const auto f = AckFrame(3);
    // The listening flag alone does not prove that anything reads the socket; a frame that reaches
    // the traffic queue does.
    SendLoopback(port, f.data(), f.size());
    EXPECT_TRUE(WaitFor([&] { return traffic_->writeCount() >= 1; }));

    tc.Stop();
    EXPECT_FALSE(tc.opened());
    EXPECT_FALSE(tc.udp().listening());
}

TEST_F(TransportControlTest, SerialOpenPublishesThePortAndReportsIt) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const int n = SerialPortNumber(pty.path);
    TransportControl tc(kTransportSerial);
    ASSERT_TRUE(tc.OpenSerial(pty.path, 0));
    EXPECT_TRUE(tc.opened());
    EXPECT_FALSE(tc.serialLost());
    EXPECT_EQ(g_commPort.load(), &tc.serial());
    EXPECT_EQ(SerialDeviceRate(pty.slave), 115200);  // baud 0 opens at 115200
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, kEventSerialOpened);
    EXPECT_EQ(ev[0].value[0], n);

    EXPECT_FALSE(tc.OpenSerial(pty.path, 9600));  // once opened, nothing happens
    EXPECT_EQ(events_->writeCount(), 1u);

    tc.Stop();
    EXPECT_EQ(g_commPort.load(), nullptr);
    EXPECT_FALSE(tc.opened());
    EXPECT_FALSE(tc.serial().isOpen());
}

TEST_F(TransportControlTest, SerialOpenFailureClearsThePortAndAllowsAnotherTry) {
    TransportControl tc(kTransportSerial);
    // Any non-null pointer serves here, as this port is never opened. It shows that a failed open
    // clears what was published before.
    CQmCommPort stale;
    g_commPort.store(&stale);
    EXPECT_FALSE(tc.OpenSerial("/nonexistent-dir-for-test/ttyS7", 115200));
    EXPECT_EQ(g_commPort.load(), nullptr);
    EXPECT_FALSE(tc.opened());
    // One failed open leaves two events in this order: the device file first, then the open as a
    // whole. The second carries the 7 from the end of the path ttyS7.
    EXPECT_EQ(Codes(), (std::vector<std::int32_t>{kEventSerialFileFailed, kEventSerialOpenFailed}));
    EXPECT_EQ(Events()[1].value[0], 7);

    Pty pty;
    EXPECT_TRUE(tc.OpenSerial(pty.path, 921600));
    EXPECT_TRUE(tc.opened());
}

TEST_F(TransportControlTest, SerialHangUpReopensTheWayForAnotherOpen) {
    auto first = std::make_unique<Pty>();
    TransportControl tc(kTransportSerial);
    ASSERT_TRUE(tc.OpenSerial(first->path, 115200));
    // Closing the master end hangs up the line, like pulling a device. The loss is noticed in the
    // background, so the test waits for the flag instead of reading it at once.
    first->CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return !tc.opened(); }));
    EXPECT_TRUE(tc.serialLost());
    auto codes = Codes();
    EXPECT_EQ(codes.back(), kEventSerialLost);

    Pty second;
    // No Stop is called in between: losing the line is enough to allow the next open, which also
    // resets serialLost.
    ASSERT_TRUE(tc.OpenSerial(second.path, 115200));
    EXPECT_TRUE(tc.opened());
    EXPECT_FALSE(tc.serialLost());
    EXPECT_EQ(Events().back().code, kEventSerialOpened);
    EXPECT_EQ(Events().back().value[0], SerialPortNumber(second.path));
    const auto f = AckFrame(5);
    ASSERT_EQ(::write(second.master, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    EXPECT_TRUE(WaitFor([&] { return traffic_->writeCount() >= 1; }));
    first.reset();
}

class TransportKindTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/ostrel-transport-kind-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/settings.ini";
    }
    void TearDown() override {
        // The file goes first, because rmdir removes only an empty directory.
        std::remove(file_.c_str());
        ::rmdir(dir_.c_str());
    }
    void Write(const std::string& text) {
        FILE* f = std::fopen(file_.c_str(), "wb");
        // The assertion leaves only this helper; the calling test goes on.
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        SetSettingsFilePath(file_);
    }
    std::string dir_, file_;
};

TEST_F(TransportKindTest, OnlyUseOneSelectsUdp) {
    struct Case {
        const char* file;
        TransportKind kind;
    };
    // Only a value that reads as 1 selects UDP. A word, a missing key and an empty file all end at
    // serial, so serial is the fallback as well as a choice.
    const Case cases[] = {
        {"[transfer]\nuse=1\n", kTransportUdp},
        {"[Transfer]\nUSE = 1 \n", kTransportUdp},
        {"[transfer]\nuse=2\n", kTransportSerial},
        {"[transfer]\nuse=0\n", kTransportSerial},
        {"[transfer]\nuse=3\n", kTransportSerial},
        {"[transfer]\nuse=-1\n", kTransportSerial},
        {"[transfer]\nuse=udp\n", kTransportSerial},
        {"[transfer]\nrxport=5000\n", kTransportSerial},
        {"", kTransportSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Write(c.file);
        EXPECT_EQ(ReadTransportKind(), c.kind);
    }
}

}  // namespace
}  // namespace ostrel
