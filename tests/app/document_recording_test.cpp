// The document's recording lifecycle: the savefile keys, starting the writer once, stopping
// it at close, and the shutdown order while the UDP receiver keeps delivering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/document.h"
#include "app/paths.h"
#include "records/data_list.h"
#include "support/child_process.h"
#include "support/core_env.h"
#include "support/temp_settings.h"
#include "transport/udp_rx.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::TempSettingsFile;

constexpr std::int64_t kMiB = 1048576;

// The table fixes the rules: only a nonzero number in enable turns recording on, so "yes" does
// not. A maxsize that is missing, not a number, zero or negative gives 10 MiB, and larger values
// stop at 2047 MiB, which is 2146435072 bytes and so still below 2^31. Blanks before the number
// and letters after it are ignored: " 7MB" gives 7 MiB.
TEST(DocumentRecordingTest, SavefileKeysGiveTheFileSizeLimit) {
    TempSettingsFile file;
    const struct {
        const char* savefile;
        std::int64_t bytes;  // 0: no recording
    } cases[] = {
        {"", 0},
        {"enable=\nmaxsize=5\n", 0},
        {"enable=0\nmaxsize=5\n", 0},
        {"enable=yes\n", 0},
        {"enable=1\n", 10 * kMiB},
        {"enable=1\nmaxsize=abc\n", 10 * kMiB},
        {"enable=1\nmaxsize=0\n", 10 * kMiB},
        {"enable=1\nmaxsize=-3\n", 10 * kMiB},
        {"enable=2\nmaxsize=3\n", 3 * kMiB},
        {"enable=1\nmaxsize= 7MB\n", 7 * kMiB},
        {"enable=1\nmaxsize=2047\n", 2047 * kMiB},
        {"enable=1\nmaxsize=4096\n", 2047 * kMiB},
        {"enable=1\nmaxsize=99999999999\n", 2047 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.savefile);
        file.Write(std::string("[savefile]\n") + c.savefile);
        EXPECT_EQ(COstrelDoc::RecordingMaxBytes(), c.bytes);
    }
}

TEST(DocumentRecordingTest, WithoutEnableThereIsNoWriterAndNoDirectory) {
    TempSettingsFile file;
    file.Write("[savefile]\nmaxsize=1\n");
    {
        COstrelDoc doc;
        doc.OnNewDocument();
        EXPECT_EQ(doc.writer(), nullptr);
        doc.OnCloseDocument();
    }
    // Looked up after the document is gone, so a directory made while closing or destroying it
    // would be noticed too.
    EXPECT_FALSE(fs::exists(file.dir() + "/shared"));
}

// The new-document step repeated (Ctrl+N) keeps the one writer; the close step stops it and
// its file is cut to its text.
TEST(DocumentRecordingTest, NewDocumentAgainKeepsTheOneWriter) {
    TempSettingsFile file;
    file.Write("[savefile]\nenable=1\nmaxsize=abc\n");
    COstrelDoc doc;
    doc.OnNewDocument();
    LogFileWriter* writer = doc.writer();
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->running());
    EXPECT_EQ(writer->maxFileBytes(), 10 * kMiB);
    EXPECT_EQ(fs::path(writer->directory()), fs::path(file.dir()) / "shared");
    doc.OnNewDocument();
    EXPECT_EQ(doc.writer(), writer);
    EXPECT_TRUE(writer->running());

    const auto frame = testing::PosFloatFrame(1, 0x2B01, 1, 2, 0.3f);
    doc.trafficQueue().Push(kKindReceivedFrame, 5, frame.data(), static_cast<int>(frame.size()));
    // The frame pushed just before may still be waiting in the queue, and closing must not lose
    // it: linesWritten() is 1 afterwards. The writer object outlives the close, so its results can
    // still be read.
    doc.OnCloseDocument();
    EXPECT_FALSE(writer->running());
    ASSERT_EQ(writer->filesWritten().size(), 1u);
    const std::string path = writer->filesWritten()[0];
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(writer->linesWritten(), 1u);
    EXPECT_EQ(fs::file_size(path), text.str().size());
    // Zero bytes would mean that the file kept unused space behind its text.
    EXPECT_EQ(text.str().find('\0'), std::string::npos);
    EXPECT_EQ(text.str().substr(text.str().size() - 2), "\r\n");
}

// The window's shutdown order with datagrams arriving all the time: the writer stops although
// the traffic never pauses, the access points go, the receiver stops, and only then are the
// lists and the document released. Nothing may touch released storage (AddressSanitizer).
TEST(DocumentRecordingTest, ShutdownWhileDatagramsKeepArriving) {
    TempSettingsFile file;
    file.Write("[savefile]\nenable=1\nmaxsize=1\n");
    auto doc = std::make_unique<COstrelDoc>();
    auto rxList = std::make_unique<CDataList>();
    doc->PublishLogView();
    // The global holds a plain pointer and owns nothing, so this test must clear it and stop the
    // receiver before it frees the list.
    g_rxDataList.store(rxList.get());
    doc->OnNewDocument();
    ASSERT_NE(doc->writer(), nullptr);

    CUdpRx rx;
    rx.setThreadCount(2);
    std::uint16_t port = 0;
    // Another process can take the free port before Start() binds it, so up to 20 ports are tried.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const std::uint16_t p = testing::FreeUdpPort();
        if (rx.Start(p)) port = p;
    }
    ASSERT_NE(port, 0);

    std::atomic<bool> quit{false};
    // From here on the checks are EXPECT only: an ASSERT would return while the threads are
    // joinable, and destroying such a thread ends the process.
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, t] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            const auto f = testing::PosFloatFrame(static_cast<std::uint16_t>(t), 0x2B01, 1, 2, 0.3f);
            for (int i = 0; i < 5000000 && !quit.load(std::memory_order_relaxed); ++i)
                ::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ::close(fd);
        });
    }
    // The deadline turns a stalled writer into a failed check below instead of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (doc->writer()->linesWritten() < 5000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(doc->writer()->linesWritten(), 5000u);

    doc->OnCloseDocument();
    EXPECT_FALSE(doc->writer()->running());
    // Deliveries go on into the queues while the writer is gone.
    const std::uint64_t deliveredAtStop = rx.datagrams();
    // Gives datagrams time to arrive while no writer empties the queues; the count compared after
    // Stop() must have grown.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    doc->WithdrawLogView();
    g_rxDataList.store(nullptr);
    g_registry.store(nullptr);
    // A delivery may have loaded a pointer just before it was cleared, so the list and the
    // document are freed only after Stop() has returned.
    rx.Stop();
    EXPECT_GT(rx.datagrams(), deliveredAtStop) << "traffic went on while the writer stopped";
    rxList.reset();
    // The writer belongs to the document, so its files are checked before the document is
    // released.
    LogFileWriter* writer = doc->writer();
    for (const std::string& path : writer->filesWritten()) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_EQ(fs::file_size(path), text.str().size());
        EXPECT_EQ(text.str().find('\0'), std::string::npos) << path;
    }
    doc.reset();
    // The senders run on until everything is released, so late traffic covers that step too. They
    // use only port and quit from this test, and both outlive the join.
    quit.store(true);
    for (auto& s : senders) s.join();
}

}  // namespace
}  // namespace ostrel
