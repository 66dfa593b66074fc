// The headless console end to end: the built `ostrel --headless` on a temporary settings file,
// fed over 127.0.0.1 (or a pseudo-terminal), stopped by a signal; its printed lines, its exit
// status and its recording files are checked.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/text.h"
#include "protocol/render.h"
#include "support/child_process.h"
#include "support/core_env.h"

namespace ostrel {
namespace {

using testing::ChildProcess;
using testing::SplitLines;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string kConsole = OSTREL_BINARY_DIR "/src/ostrel";
constexpr int kWaitMs = 30000;

std::string SettingsText(const std::string& transfer, bool record) {
    std::ostringstream s;
    s << "[transfer]\n" << transfer << "\n"
      << "[anchorname]\n1A01=A1\n1A02=A2\n"
      << "[anchorpos]\n1A01=0,0,2.5\n1A02=20,0,2.5\n"
      << "[tagname]\n2B01=机器人1\n"
      << "[tagheight]\n2B01=0.3\n"
      << "[savefile]\nenable=" << (record ? 1 : 0) << "\nmaxsize=1\n";
    return s.str();
}

std::string WriteSettings(const TempDir& dir, const std::string& text) {
    std::string path = dir.path() + "/console.ini";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// One printed line split into its three tab-separated columns.
struct Printed {
    std::string time, kind, text;
};

std::vector<Printed> Parse(const std::string& out) {
    std::vector<Printed> rows;
    for (const auto& line : SplitLines(out)) {
        Printed p;
        auto t1 = line.find('\t');
        auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) {
            p.text = line;  // malformed: caught by the column check
        } else {
            p.time = line.substr(0, t1);
            p.kind = line.substr(t1 + 1, t2 - t1 - 1);
            p.text = line.substr(t2 + 1);
        }
        rows.push_back(p);
    }
    return rows;
}

std::size_t CountKind(const std::string& out, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& p : Parse(out)) n += p.kind == kind;
    return n;
}

std::string ListText(const Bytes& frame) {
    char16_t buf[1024];
    int n = RenderMessageText(frame.data(), static_cast<int>(frame.size()), 0, buf, 1024);
    return Utf16ToUtf8(std::u16string_view(buf, static_cast<std::size_t>(n)));
}

// The recording line of a frame without its time stamp and line end.
std::string FileText(const Bytes& frame) {
    RecordSlot slot{};
    slot.length = static_cast<std::uint16_t>(frame.size() + kRecordHeaderSize);
    slot.kind = kKindReceivedFrame;
    std::memcpy(slot.payload, frame.data(), frame.size());
    char line[kLogLineMax];
    int n = RenderLogLine(&slot, line);
    if (n < kStampTextSize + 3) return {};
    return std::string(line + kStampTextSize + 1, static_cast<std::size_t>(n - kStampTextSize - 3));
}

bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string ListeningLine(std::uint16_t port) {
    return "$ 开始监听UDP端口【" + std::to_string(port) + "】。";
}

// The traffic of one run: single frames and datagrams that carry two frames.
struct Traffic {
    std::vector<Bytes> datagrams;
    std::vector<Bytes> frames;
};

Traffic MakeTraffic() {
    Traffic t;
    for (std::uint16_t seq = 0; seq < 30; ++seq) {
        Bytes pos = testing::PosFloatFrame(seq, 0x2B01, 1.0f + seq * 0.1f, 2.0f, 0.3f, 0.5f);
        t.frames.push_back(pos);
        t.datagrams.push_back(pos);
    }
    for (std::uint16_t seq = 30; seq < 40; ++seq) {
        Bytes tof = testing::TofFrame(seq, 0x2B01, 0x1A01, static_cast<std::uint16_t>(500 + seq));
        Bytes pos = testing::PosFloatFrame(seq, 0x2B01, 4.0f, 2.0f + seq * 0.1f, 0.3f);
        t.frames.push_back(tof);
        t.frames.push_back(pos);
        Bytes both = tof;
        both.insert(both.end(), pos.begin(), pos.end());
        t.datagrams.push_back(both);
    }
    return t;
}

std::vector<std::filesystem::path> RecordingFiles(const TempDir& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/shared", ec))
        if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(HeadlessConsole, HelpAndVersionExitZero) {
    std::string out;
    EXPECT_TRUE(ExitedWith(testing::RunToEnd(kConsole, {"--help"}, &out), 0));
    EXPECT_NE(out.find("--headless"), std::string::npos);
    EXPECT_NE(out.find("--settings"), std::string::npos);
    EXPECT_TRUE(ExitedWith(testing::RunToEnd(kConsole, {"--version"}, &out), 0));
    EXPECT_EQ(out.rfind("ostrel ", 0), 0u) << out;
}

TEST(HeadlessConsole, BadArgumentsExitTwoWithAMessage) {
    TempDir dir;
    std::string settings = WriteSettings(dir, SettingsText("use=1\nrxport=1", false));
    std::string serialSettings = WriteSettings(dir, SettingsText("use=2", false));
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--headless", "extra"},
        {"--headless", "--udp"},
        {"--headless", "--udp", "0"},
        {"--headless", "--udp", "65536"},
        {"--headless", "--udp", "12x"},
        {"--headless", "--udp", "4000", "--serial", "/dev/null"},
        {"--headless", "--baud", "9600"},
        {"--headless", "--serial", "/dev/null", "--baud", "fast"},
        {"--headless", "--settings"},
        {"--headless", "--settings", dir.path() + "/missing.ini"},
        {"--frames"},
        {"--udp", "4000"},
        {"--headless", "--open"},
        {"--headless", "--settings", serialSettings},  // serial chosen but no device named
    };
    for (const auto& args : cases) {
        std::string out, err;
        int st = testing::RunToEnd(kConsole, args, &out, &err);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_TRUE(ExitedWith(st, 2)) << joined << " status " << st;
        EXPECT_FALSE(err.empty()) << joined;
        EXPECT_EQ(err.find("ostrel:"), 0u) << joined << err;
    }
}

// The whole road: settings rxport, frames printed, recording cut to length, SIGTERM.
TEST(HeadlessConsole, PrintsAndRecordsUdpFramesAndStopsOnSigterm) {
    TempDir dir;
    const std::uint16_t port = testing::FreeUdpPort();
    std::string settings = WriteSettings(dir, SettingsText("use=1\nrxport=" + std::to_string(port), true));
    ChildProcess console;
    ASSERT_TRUE(console.Start(kConsole, {"--headless", "--settings", settings, "--frames"}));
    ASSERT_TRUE(console.WaitFor([&](const std::string& o) { return o.find(ListeningLine(port)) != std::string::npos; },
                                kWaitMs))
        << console.out() << console.err();

    Traffic t = MakeTraffic();
    for (const auto& d : t.datagrams) ASSERT_TRUE(testing::SendLoopback(port, d.data(), d.size()));
    // A frame longer than a record holds: listed as a fragment without text, never recorded.
    Bytes body(54);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
    const Bytes longFrame = testing::MakeFrame(kTypeAck, body);
    ASSERT_TRUE(testing::SendLoopback(port, longFrame.data(), longFrame.size()));
    ASSERT_TRUE(console.WaitFor(
        [&](const std::string& o) {
            return CountKind(o, "接收报文") >= t.frames.size() && CountKind(o, "收包片段") >= 1;
        },
        kWaitMs))
        << console.out();
    console.Signal(SIGTERM);
    int st = console.Wait(kWaitMs);
    ASSERT_TRUE(ExitedWith(st, 0)) << st << console.err();

    // Every line: time, kind, text; the event first, then each frame once with its text.
    const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    std::multiset<std::string> printedFrames, expectedFrames, expectedFile;
    std::vector<Printed> rows = Parse(console.out());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].kind, "日志");
    EXPECT_EQ(rows[0].text, ListeningLine(port));
    for (const auto& r : rows) {
        EXPECT_TRUE(std::regex_match(r.time, time)) << r.time << "|" << r.text;
        EXPECT_TRUE(r.kind == "日志" || r.kind == "接收报文" || r.kind == "收包片段") << r.kind;
        if (r.kind == "接收报文") printedFrames.insert(r.text);
        if (r.kind == "收包片段") {
            EXPECT_EQ(r.text, "");
        }
    }
    EXPECT_EQ(CountKind(console.out(), "收包片段"), 1u);
    for (const auto& f : t.frames) {
        expectedFrames.insert(ListText(f));
        expectedFile.insert(FileText(f));
    }
    EXPECT_EQ(printedFrames, expectedFrames);

    // One recording file named after its local start time, cut to its lines, one per frame.
    auto files = RecordingFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{8}T\d{9}\.txt)")))
        << files[0].filename();
    std::ifstream in(files[0], std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find('\0'), std::string::npos) << "file not cut to its length";
    ASSERT_GE(content.size(), 2u);
    EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    std::multiset<std::string> recorded;
    for (const auto& line : SplitLines(content)) {
        ASSERT_GT(line.size(), static_cast<std::size_t>(kStampTextSize + 1)) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, kStampTextSize), time)) << line;
        recorded.insert(line.substr(kStampTextSize + 1));
    }
    EXPECT_EQ(recorded, expectedFile);

    // The statistics line counts what arrived and what was written.
    EXPECT_NE(console.err().find("datagrams=" + std::to_string(t.datagrams.size() + 1) + " "), std::string::npos)
        << console.err();
    EXPECT_NE(console.err().find("lines=" + std::to_string(t.frames.size()) + " "), std::string::npos)
        << console.err();
}

// --udp overrides rxport; without --frames only events are printed; without recording no file.
TEST(HeadlessConsole, UdpOptionOverridesSettingsAndSigintStops) {
    TempDir dir;
    const std::uint16_t port = testing::FreeUdpPort();
    std::string settings = WriteSettings(dir, SettingsText("use=2\nrxport=abc", false));
    ChildProcess console;
    ASSERT_TRUE(console.Start(kConsole, {"--headless", "--settings", settings, "--udp", std::to_string(port)}));
    ASSERT_TRUE(console.WaitFor([&](const std::string& o) { return o.find(ListeningLine(port)) != std::string::npos; },
                                kWaitMs))
        << console.out() << console.err();
    // A frame of an unknown type raises an event, which is printed.
    Bytes unknown = testing::MakeFrame(0x99, {1, 2, 3});
    Bytes pos = testing::PosFloatFrame(1, 0x2B01, 1, 2, 0.3f);
    ASSERT_TRUE(testing::SendLoopback(port, pos.data(), pos.size()));
    ASSERT_TRUE(testing::SendLoopback(port, unknown.data(), unknown.size()));
    ASSERT_TRUE(console.WaitFor([&](const std::string& o) { return o.find("不可识别（153）") != std::string::npos; },
                                kWaitMs))
        << console.out();
    console.Signal(SIGINT);
    ASSERT_TRUE(ExitedWith(console.Wait(kWaitMs), 0)) << console.err();
    EXPECT_EQ(CountKind(console.out(), "接收报文"), 0u) << console.out();
    EXPECT_EQ(CountKind(console.out(), "日志"), 2u) << console.out();
    EXPECT_TRUE(RecordingFiles(dir).empty());
    EXPECT_NE(console.err().find("datagrams=2 "), std::string::npos) << console.err();
}

// Sends one frame, waits for its printed line, stops the console and returns the lines of
// the recording files found in `shared` (empty when there is none).
std::vector<std::string> RecordOneFrame(ChildProcess& console, std::uint16_t port, const std::string& shared) {
    std::vector<std::string> lines;
    EXPECT_TRUE(console.WaitFor([&](const std::string& o) { return o.find(ListeningLine(port)) != std::string::npos; },
                                kWaitMs))
        << console.out() << console.err();
    Bytes pos = testing::PosFloatFrame(3, 0x2B01, 1, 2, 0.3f);
    EXPECT_TRUE(testing::SendLoopback(port, pos.data(), pos.size()));
    EXPECT_TRUE(console.WaitFor([&](const std::string& o) { return CountKind(o, "接收报文") >= 1; }, kWaitMs))
        << console.out();
    console.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(console.Wait(kWaitMs), 0)) << console.err();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(shared, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& line : SplitLines(content)) lines.push_back(line);
    }
    return lines;
}

// Where the settings come from and where the recordings go: a relative --settings path is
// taken from the working directory and recordings go beside that file; without --settings the
// file is the executable's name with ".ini" beside it, and recordings go beside the executable.
TEST(HeadlessConsole, SettingsFileAndRecordingDirectory) {
    {
        SCOPED_TRACE("relative --settings");
        TempDir dir;
        std::filesystem::create_directories(dir.path() + "/site");
        const std::uint16_t port = testing::FreeUdpPort();
        std::ofstream(dir.path() + "/site/hall.ini", std::ios::binary)
            << SettingsText("use=1\nrxport=" + std::to_string(port), true);
        ChildProcess console;
        ASSERT_TRUE(console.Start(kConsole, {"--headless", "--settings", "site/hall.ini", "--frames"}, dir.path()));
        EXPECT_EQ(RecordOneFrame(console, port, dir.path() + "/site/shared").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/shared"));
    }
    {
        SCOPED_TRACE("settings beside the executable");
        TempDir dir;
        const std::string program = dir.path() + "/console-copy";
        std::filesystem::copy_file(kConsole, program);
        const std::uint16_t port = testing::FreeUdpPort();
        std::ofstream(program + ".ini", std::ios::binary) << SettingsText("use=1\nrxport=" + std::to_string(port), true);
        TempDir elsewhere;
        ChildProcess console;
        ASSERT_TRUE(console.Start(program, {"--headless", "--frames"}, elsewhere.path()));
        EXPECT_EQ(RecordOneFrame(console, port, dir.path() + "/shared").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/shared"));
    }
}

// A console started with SIGINT ignored (as a script's background job is) still stops on it;
// stop signals that keep coming while it stops do not change its exit status.
TEST(HeadlessConsole, StopSignalsAlwaysEndWithStatusZero) {
    for (bool repeated : {false, true}) {
        SCOPED_TRACE(repeated ? "signals keep coming" : "SIGINT inherited as ignored");
        TempDir dir;
        const std::uint16_t port = testing::FreeUdpPort();
        std::string settings = WriteSettings(dir, SettingsText("use=1\nrxport=" + std::to_string(port), true));
        ChildProcess console;
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (!repeated) sigaction(SIGINT, &ignore, &before);
        const bool started = console.Start(kConsole, {"--headless", "--settings", settings});
        if (!repeated) sigaction(SIGINT, &before, nullptr);
        ASSERT_TRUE(started);
        ASSERT_TRUE(console.WaitFor(
            [&](const std::string& o) { return o.find(ListeningLine(port)) != std::string::npos; }, kWaitMs))
            << console.out() << console.err();
        Bytes pos = testing::PosFloatFrame(1, 0x2B01, 1, 2, 0.3f);
        ASSERT_TRUE(testing::SendLoopback(port, pos.data(), pos.size()));
        int st = -1;
        if (!repeated) {
            console.Signal(SIGINT);
            st = console.Wait(kWaitMs);
        } else {
            for (int i = 0; i < 20000 && st == -1; ++i) {
                console.Signal(i % 2 == 0 ? SIGTERM : SIGINT);
                st = console.Wait(1);
            }
        }
        ASSERT_TRUE(ExitedWith(st, 0)) << st << console.err();
        auto files = RecordingFiles(dir);
        ASSERT_EQ(files.size(), 1u);
        std::ifstream in(files[0], std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find('\0'), std::string::npos) << "file not cut to its length";
    }
}

TEST(HeadlessConsole, PortInUseIsReportedAndTheConsoleKeepsRunning) {
    TempDir dir;
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);

    std::string settings = WriteSettings(dir, SettingsText("use=1\nrxport=" + std::to_string(port), true));
    ChildProcess console;
    ASSERT_TRUE(console.Start(kConsole, {"--headless", "--settings", settings}));
    const std::string failed = "$ 打开UDP接收端口【" + std::to_string(port) + "】失败。";
    EXPECT_TRUE(console.WaitFor([&](const std::string& o) { return o.find(failed) != std::string::npos; }, kWaitMs))
        << console.out();
    console.Pump(200);
    console.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(console.Wait(kWaitMs), 0)) << console.err();
    close(holder);
}

// Waits for the exit without reading the child's pipes (the exit is seen without reaping
// it), then lets the child object reap it and collect the output.
int WaitWithoutReading(ChildProcess& child, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child.pid())
            return child.Wait(kWaitMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Output nobody reads fills the pipe; recording goes on, and SIGTERM still stops the console.
TEST(HeadlessConsole, StopsAndRecordsEverythingWhileNobodyReadsItsOutput) {
    TempDir dir;
    const std::uint16_t port = testing::FreeUdpPort();
    std::string settings = WriteSettings(dir, SettingsText("use=1\nrxport=" + std::to_string(port), true));
    ChildProcess console;
    ASSERT_TRUE(console.Start(kConsole, {"--headless", "--settings", settings, "--frames"}));
    ASSERT_TRUE(console.WaitFor([&](const std::string& o) { return o.find(ListeningLine(port)) != std::string::npos; },
                                kWaitMs));
    // Far more lines than a pipe holds, sent in bursts the socket buffer takes.
    for (std::uint16_t seq = 0; seq < 4000; ++seq) {
        Bytes pos = testing::PosFloatFrame(seq, 0x2B01, 1, 2, 0.3f);
        ASSERT_TRUE(testing::SendLoopback(port, pos.data(), pos.size()));
        if (seq % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    console.Signal(SIGTERM);
    int st = WaitWithoutReading(console, kWaitMs);
    ASSERT_TRUE(ExitedWith(st, 0)) << st << console.err();
    // Whatever arrived was recorded, line for line.
    std::smatch m;
    const std::string err = console.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(datagrams=(\d+) .* lines=(\d+) )"))) << err;
    EXPECT_EQ(m[1].str(), m[2].str()) << err;
    EXPECT_GT(std::stoul(m[1].str()), 1000u) << err;
}

// Serial: frames written into a pseudo-terminal are printed; closing the other end is an event
// after which the console keeps running until it is stopped.
TEST(HeadlessConsole, SerialFramesAndHangUp) {
    TempDir dir;
    int master = -1, slave = -1;
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    // The console must not inherit the master: closing it here is the hang-up.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::string settings = WriteSettings(dir, SettingsText("use=2", true));
    ChildProcess console;
    ASSERT_TRUE(console.Start(kConsole, {"--headless", "--settings", settings, "--serial", name, "--baud", "921600",
                                         "--frames"}));
    ASSERT_TRUE(console.WaitFor([&](const std::string& o) { return o.find("$ 打开串口【COM") != std::string::npos; },
                                kWaitMs))
        << console.out() << console.err();
    close(slave);  // the console holds its own descriptor

    std::vector<Bytes> frames;
    Bytes stream = {0x00, 0x51};  // stray bytes, then a frame begun twice
    for (std::uint16_t seq = 0; seq < 5; ++seq) {
        frames.push_back(testing::PosFloatFrame(seq, 0x2B01, 1 + seq, 2, 0.3f));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    // Written in small pieces, so frames are split over many reads.
    for (std::size_t i = 0; i < stream.size(); i += 7) {
        std::size_t n = std::min<std::size_t>(7, stream.size() - i);
        ASSERT_EQ(write(master, stream.data() + i, n), static_cast<ssize_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(console.WaitFor([&](const std::string& o) { return CountKind(o, "接收报文") >= frames.size(); },
                                kWaitMs))
        << console.out();
    close(master);
    EXPECT_TRUE(console.WaitFor([&](const std::string& o) { return o.find("】已断开") != std::string::npos; }, kWaitMs))
        << console.out();
    console.Pump(300);
    console.Signal(SIGTERM);
    ASSERT_TRUE(ExitedWith(console.Wait(kWaitMs), 0)) << console.err();

    std::multiset<std::string> printed, expected;
    for (const auto& r : Parse(console.out()))
        if (r.kind == "接收报文") printed.insert(r.text);
    for (const auto& f : frames) expected.insert(ListText(f));
    EXPECT_EQ(printed, expected);
    auto files = RecordingFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(SplitLines(content).size(), frames.size());
}

}  // namespace
}  // namespace ostrel
