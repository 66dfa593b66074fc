// End to end: commands sent by qm-send reach the simulator's listen mode (over UDP on
// 127.0.0.1, or over a pseudo-terminal pair) and are decoded there, byte for byte as qm-send
// printed them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace ostrel {
namespace {

using testing::ChildProcess;
using testing::SplitLines;
using testing::TempDir;

const std::string kQmSend = OSTREL_BINARY_DIR "/tools/qm-send/qm-send";
const std::string kQmSim = OSTREL_BINARY_DIR "/tools/qm-sim/qm-sim";
const char kSocat[] = "/usr/bin/socat";
constexpr int kWaitMs = 30000;

// Starts `qm-sim listen` for `count` frames on a free port and waits until it listens;
// retries when the port was taken in between. Returns the port, 0 on failure.
std::uint16_t StartListener(ChildProcess& sim, int count) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = testing::FreeUdpPort();
        if (!sim.Start(kQmSim, {"listen", "--udp-listen", std::to_string(port), "--count", std::to_string(count),
                                "--timeout", "60"}))
            return 0;
        for (int i = 0; i < 100 && sim.err().find("listening") == std::string::npos &&
                        sim.err().find("cannot") == std::string::npos;
             ++i)
            sim.Pump(100);
        if (sim.err().find("listening") != std::string::npos) return port;
        sim.Wait(5000);
    }
    return 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// UDP: the tag's tagip address at destport is the simulator. Serial: qm-send writes to one
// end of a pseudo-terminal pair made by socat, the simulator reads the other end.
class CommandEndToEnd : public ::testing::TestWithParam<bool> {
protected:
    bool serial() const { return GetParam(); }
};

TEST_P(CommandEndToEnd, SimulatorDecodesWhatQmSendSent) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ChildProcess sim;
    ChildProcess socat;
    std::uint16_t port = 44333;
    const std::string consoleSide = dir.path() + "/console-tty";
    const std::string tagSide = dir.path() + "/tag-tty";
    int held = -1;
    if (!serial()) {
        port = StartListener(sim, 3);
        ASSERT_NE(port, 0) << sim.err();
    } else {
        if (::access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
        ASSERT_TRUE(socat.Start(kSocat, {"-d", "-d", "pty,raw,echo=0,link=" + consoleSide,
                                         "pty,raw,echo=0,link=" + tagSide}));
        for (int i = 0; i < 100 && !(Exists(consoleSide) && Exists(tagSide)); ++i) socat.Pump(50);
        ASSERT_TRUE(Exists(consoleSide) && Exists(tagSide)) << socat.err();
        // Kept open so that socat does not see the end of the line each time qm-send closes it.
        held = ::open(consoleSide.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_TRUE(sim.Start(kQmSim, {"listen", "--serial", tagSide, "--count", "3", "--timeout", "60"}));
        for (int i = 0; i < 100 && sim.err().find("listening") == std::string::npos && sim.running(); ++i)
            sim.Pump(100);
        ASSERT_NE(sim.err().find("listening"), std::string::npos) << sim.err();
    }

    const std::string settings = dir.path() + "/console.ini";
    std::ofstream(settings, std::ios::binary) << "[transfer]\r\nuse=1\r\ndestport=" << port << "\r\n"
                                              << "[anchorpos]\r\n1A01=1.5,2,3\r\n1A02=-0.015,0,2.999\r\n"
                                              << "[tagheight]\r\n2B01=0.3\r\n"
                                              << "[tagip]\r\n2B01=127.0.0.1\r\n";
    const std::string csv = dir.path() + "/track.csv";
    std::ofstream(csv, std::ios::binary) << "100,-200,30,0\n-32000,32000,0,65535\n1,2,3,4\n";

    const struct {
        std::vector<std::string> command;
        std::string text;  // the simulator's decoded text
    } cases[] = {
        {{"anchors"}, "APOSRSP{seq: 0, h: 30, n: 2, ......}"},
        {{"run", "300", "300"}, ""},  // the console has no text for run parameters
        {{"track", csv}, "SETTRACK{seq: 0, id: 2b01, num: 3, {x: 100, y: -200, z: 30, t: 0}, "
                         "{x: -32000, y: 32000, z: 0, t: 65535}, {x: 1, y: 2, z: 3, t: 4}}"},
    };
    std::vector<std::string> sentHex;
    for (const auto& c : cases) {
        std::vector<std::string> args{"--settings", settings, "--tag", "2B01"};
        if (serial()) args.insert(args.end(), {"--serial", consoleSide, "--baud", "921600"});
        args.insert(args.end(), c.command.begin(), c.command.end());
        std::string out, err;
        const int st = testing::RunToEnd(kQmSend, args, &out, &err, kWaitMs);
        ASSERT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.command[0] << ": " << err;
        const std::vector<std::string> lines = SplitLines(out);
        ASSERT_EQ(lines.size(), 3u) << out;
        sentHex.push_back(lines[1]);
    }

    const int st = sim.Wait(kWaitMs);
    if (held >= 0) ::close(held);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << sim.err();
    const std::vector<std::string> got = SplitLines(sim.out());
    ASSERT_EQ(got.size(), 3u) << sim.out();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i], sentHex[i] + "\t" + cases[i].text) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(UdpAndSerial, CommandEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Serial" : "Udp");
                         });

}  // namespace
}  // namespace ostrel
