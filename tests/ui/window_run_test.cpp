// The built console window end to end: `ostrel --settings FILE --open` on the offscreen
// platform opens its UDP port at start, records what arrives, and a SIGTERM closes the
// window in order (exit status 0, the last recording file cut to its length).
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/core_env.h"
#include "ui/ui_test_support.h"

namespace ostrel {
namespace {

const std::string kConsole = OSTREL_BINARY_DIR "/src/ostrel";

// True while somebody holds 0.0.0.0:port (a bind without address sharing fails).
bool PortTaken(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

std::string Recorded(const std::string& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

// `ostrel --settings FILE --open` with a UDP transport on a free port and recording on,
// in a temporary directory; started once the port is taken.
class WindowRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kConsole.c_str(), X_OK) != 0) GTEST_SKIP() << "the console program is not built";
        ASSERT_FALSE(dir.path().empty());
        port = testing::FreeUdpPort();
        ASSERT_NE(port, 0);
        const std::string settings = dir.path() + "/console.ini";
        std::ofstream(settings) << "[transfer]\nuse=1\nrxport=" << port
                                << "\n[anchorname]\n1A01=A1\n[anchorpos]\n1A01=0,0,2.5\n[tagname]\n2B01=T1\n"
                                << "[savefile]\nenable=1\nmaxsize=1\n";
        ASSERT_TRUE(console.Start(kConsole, {"--settings", settings, "--open"}));
        const std::int64_t end = testing::MonotonicMs() + 30000;
        while (!PortTaken(port) && console.running() && testing::MonotonicMs() < end) console.Pump(50);
        ASSERT_TRUE(PortTaken(port)) << "--open did not open the UDP port\n" << console.err();
    }

    testing::TempDir dir;
    std::uint16_t port = 0;
    testing::ChildProcess console;
};

TEST_F(WindowRunTest, OpenAtStartRecordsTrafficAndATerminationSignalClosesInOrder) {
    const auto beat = testing::PosFloatFrame(7, 0x2B01, 1.0f, 2.0f, 0.3f);
    constexpr int kFrames = 50;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(testing::SendLoopback(port, beat.data(), beat.size()));
    // Bounded wait until the writer has put the frames into its file.
    const std::string shared = dir.path() + "/shared";
    auto lines = [&] {
        const std::string text = Recorded(shared);
        std::size_t n = 0;
        for (std::size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
        return n;
    };
    const std::int64_t end2 = testing::MonotonicMs() + 30000;
    while (lines() < kFrames && testing::MonotonicMs() < end2) console.Pump(100);

    ASSERT_TRUE(console.Signal(SIGTERM));
    const int status = console.Wait(30000);
    ASSERT_NE(status, -1) << "the window did not close on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << console.err();
    EXPECT_FALSE(PortTaken(port));

    const std::string text = Recorded(shared);
    EXPECT_EQ(lines(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(text.find('\0'), std::string::npos) << "the last file was cut to its length";
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// The real program closed by a termination signal while a sender floods its port: the
// transport stops before the lists, the registry and the queues go (the sanitizer build of
// the program reports any late delivery on its standard error and fails the exit status).
TEST_F(WindowRunTest, ClosingWhileDatagramsKeepArrivingEndsCleanly) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        // One socket for the whole flood (a socket per datagram would churn ephemeral ports
        // that other tests pick as free ones).
        uitest::UdpSender out(port);
        const auto pos = testing::PosFloatFrame(7, 0x2B01, 1.0f, 2.0f, 0.3f);
        const auto tof = testing::TofFrame(1, 0x2B01, 0x1A01, 250);
        // Bounded: until told, or a fixed number of datagrams.
        for (std::uint64_t i = 0; i < 3'000'000 && !stop.load(std::memory_order_relaxed); ++i) {
            out.send(i % 2 ? tof : pos);
            sent.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Traffic flows through a few refreshes of the window before the signal.
    console.Pump(1500);
    const std::uint64_t sentBeforeSignal = sent.load();
    ASSERT_TRUE(console.Signal(SIGTERM));
    const int status = console.Wait(30000);
    const bool stillSending = sent.load() > sentBeforeSignal;
    stop = true;
    sender.join();
    ASSERT_NE(status, -1) << "the window did not close on SIGTERM";
    EXPECT_TRUE(stillSending) << "datagrams were arriving while the window closed";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << console.err();
    EXPECT_EQ(console.err().find("AddressSanitizer"), std::string::npos) << console.err();
    EXPECT_EQ(console.err().find("runtime error"), std::string::npos) << console.err();
    EXPECT_FALSE(PortTaken(port));
    EXPECT_FALSE(Recorded(dir.path() + "/shared").empty());
}

}  // namespace
}  // namespace ostrel
