// The log file writer on real files: rollover, view crossing, stop, overrun, directory and
// disk failures.
#include "records/log_file_writer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/access_points.h"
#include "protocol/render.h"
#include "protocol/wire.h"
#include "records/event_text.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// A TOF frame whose sequence and ranges follow the serial number; the serial is the stamp.
void PushTof(RecordQueue& q, std::uint32_t serial) {
    std::uint8_t f[64] = {};
    WriteU16(f + 4, static_cast<std::uint16_t>(serial));
    WriteU64(f + 6, 0x1000 + serial % 7);
    WriteU64(f + 14, 0x2000 + serial % 5);
    WriteU16(f + 22, static_cast<std::uint16_t>(100 + serial % 900));
    for (int i = 26; i < 36; i += 2) WriteU16(f + i, static_cast<std::uint16_t>(serial * 3 + i));
    int n = FinishFrame(f, kTypeTof, 32);
    q.Push(kKindReceivedFrame, serial, f, n);
}

// An integer POS frame.
void PushPos(RecordQueue& q, std::uint32_t serial) {
    std::uint8_t f[32] = {};
    WriteU16(f + 4, static_cast<std::uint16_t>(serial));
    WriteU16(f + 6, 0x1001);
    WriteI16(f + 8, static_cast<std::int16_t>(serial % 1000));
    WriteI16(f + 10, -static_cast<std::int16_t>(serial % 500));
    WriteI16(f + 12, 120);
    WriteI16(f + 14, 0);
    int n = FinishFrame(f, kTypePosInt, 12);
    q.Push(kKindReceivedFrame, serial, f, n);
}

void PushRange(RecordQueue& q, std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = first; i < first + count; ++i) PushTof(q, i);
}

// Deterministic lines of minLength to minLength + span - 1 bytes: "%08u " serial, filler,
// CR LF. Serials that leave 7 modulo 13 have no line at all.
int LineOf(const RecordSlot* rec, char* out, int minLength, unsigned span) {
    std::uint32_t serial = rec->stamp;
    if (serial % 13 == 7) return 0;
    int length = minLength + static_cast<int>((serial * 37u) % span);
    std::snprintf(out, 10, "%08u ", serial % 100000000u);
    std::memset(out + 9, 'a' + static_cast<int>(serial % 26), static_cast<std::size_t>(length - 11));
    out[length - 2] = '\r';
    out[length - 1] = '\n';
    return length;
}
int TestLine(const RecordSlot* rec, char* out) { return LineOf(rec, out, 12, 249); }
int LongLine(const RecordSlot* rec, char* out) { return LineOf(rec, out, 150, 111); }

// The text a writer must produce for the records with counters [from, to) of q.
std::string Expected(const RecordQueue& q, std::uint64_t from, std::uint64_t to, LogLineRenderer render) {
    std::string text;
    char line[LogFileWriter::kLineReserve];
    for (std::uint64_t c = from; c < to; ++c) {
        RecordSlot rec;
        if (!q.ReadAbsolute(c, rec)) {
            ADD_FAILURE() << "record " << c << " not readable";
            continue;
        }
        int n = render(&rec, line);
        if (n > 0) text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "yyyyMMddTHHmmsszzz.txt"
bool IsTimeName(const std::string& name) {
    if (name.size() != 22 || name[8] != 'T' || name.substr(18) != ".txt") return false;
    for (int i = 0; i < 18; ++i) {
        if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

bool WaitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LogFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-writer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        link_.events = &events_;
        g_logView.store(&link_, std::memory_order_release);
    }
    void TearDown() override {
        g_logView.store(nullptr, std::memory_order_release);
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Every -15 event pushed so far: their second values.
    std::vector<int> RecordingFailures() const {
        std::vector<int> errors;
        for (std::uint64_t c = 0; c < events_.writeCount(); ++c) {
            RecordSlot rec;
            if (!events_.ReadAbsolute(c, rec) || rec.kind != kKindEvent) continue;
            EventPayload e;
            std::memcpy(&e, rec.payload, sizeof e);
            if (e.code == kEventRecordingFileFailed) errors.push_back(e.value[1]);
        }
        return errors;
    }

    // Text of the first -15 event, as the log list shows it.
    std::u16string FailureText() const {
        for (std::uint64_t c = 0; c < events_.writeCount(); ++c) {
            RecordSlot rec;
            if (!events_.ReadAbsolute(c, rec) || rec.kind != kKindEvent) continue;
            EventPayload e;
            std::memcpy(&e, rec.payload, sizeof e);
            if (e.code != kEventRecordingFileFailed) continue;
            char16_t text[256];
            int n = FormatEventText(rec.payload, rec.length - kRecordHeaderSize, text, 256);
            return std::u16string(text, static_cast<std::size_t>(n));
        }
        return {};
    }

    // Checks the files of a stopped writer: named after the time, in name order, each cut to
    // its text (no zero tail), each closed with a whole line, all but the last one full, and
    // returns their text joined in order.
    std::string CheckFiles(const LogFileWriter& w) {
        std::vector<std::string> files = w.filesWritten();
        EXPECT_EQ(files.size(), w.filesBegun());
        std::size_t onDisk = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(w.directory(), ec); !ec && it != fs::directory_iterator(); ++it) {
            ++onDisk;
        }
        EXPECT_EQ(onDisk, files.size()) << "a file was replaced or left behind";
        std::string all;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string base = fs::path(files[i]).filename().string();
            EXPECT_TRUE(IsTimeName(base)) << base;
            if (i > 0) {
                EXPECT_LT(fs::path(files[i - 1]).filename().string(), base);
            }
            std::string text = ReadWhole(files[i]);
            EXPECT_EQ(fs::file_size(files[i]), text.size());
            EXPECT_EQ(text.find('\0'), std::string::npos) << base << " has zero bytes";
            EXPECT_LE(static_cast<std::int64_t>(text.size()), w.maxFileBytes());
            if (!text.empty()) {
                EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << base;
            }
            if (i + 1 < files.size()) {
                EXPECT_GT(static_cast<std::int64_t>(text.size()) + LogFileWriter::kLineReserve, w.maxFileBytes())
                    << base << " was closed before it was full";
            }
            all += text;
        }
        return all;
    }

    std::string dir_;
    std::string mounted_;
    RecordQueue events_{1024};
    LogViewLink link_;
};

struct RolloverCase {
    const char* name;
    std::int64_t maxBytes;
    std::int64_t viewBytes;  // 0: the normal view size
    std::uint32_t records;
};

// Several files from a small limit: each cut to length, together every line in order; with
// small views lines cross view boundaries, and a limit that is no multiple of the view size
// ends in a shorter view.
TEST_F(LogFileWriterTest, RolloverKeepsEveryLineInOrder) {
    const RolloverCase cases[] = {
        {"one view per file", 4096, 0, 3000},
        {"two views per file", 8192, 4096, 3000},
        {"short last view", 10000, 4096, 4000},
        {"single page views", 65536, 4096, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub = dir_ + "/" + c.name;
        RecordQueue q(8192);
        PushRange(q, 0, c.records);
        LogFileWriter w(q, sub, c.maxBytes);
        if (c.viewBytes > 0) w.setViewBytesForTest(c.viewBytes);
        w.setRendererForTest(&TestLine);
        ASSERT_TRUE(w.Start());
        w.Stop();
        EXPECT_FALSE(w.running());
        std::string expected = Expected(q, 0, c.records, &TestLine);
        EXPECT_GT(w.filesBegun(), 2u);
        std::string all = CheckFiles(w);
        EXPECT_EQ(all.size(), expected.size());
        EXPECT_TRUE(all == expected) << "file text differs from the rendered records";
        EXPECT_EQ(q.fileCursor, c.records);
        EXPECT_EQ(w.recordsSkipped(), 0u);
        EXPECT_TRUE(RecordingFailures().empty());
    }
}

// The real view size: a 40 MiB file whose text crosses the 32 MiB mark inside a line.
TEST_F(LogFileWriterTest, LineAcrossTheRealViewBoundary) {
    RecordQueue q(RecordQueue::kTrafficCapacity);
    const std::uint32_t n = 200000;
    PushRange(q, 0, n);
    std::string expected = Expected(q, 0, n, &LongLine);
    ASSERT_GT(expected.size(), static_cast<std::size_t>(LogFileWriter::kViewBytes) + 1000);
    ASSERT_NE(expected[LogFileWriter::kViewBytes - 1], '\n') << "the boundary must fall inside a line";
    LogFileWriter w(q, dir_, 40LL * 1048576);
    w.setRendererForTest(&LongLine);
    ASSERT_TRUE(w.Start());
    w.Stop();
    ASSERT_EQ(w.filesBegun(), 1u);
    std::string all = CheckFiles(w);
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_TRUE(all == expected);
}

// With the console's own renderer: the files hold exactly what RenderLogLine makes of the
// records, truncated and unrendered records included (no line, no blank).
TEST_F(LogFileWriterTest, FilesHoldTheRenderedLines) {
    RecordQueue q(4096);
    for (std::uint32_t i = 0; i < 3000; ++i) {
        if (i % 3 == 2)
            PushPos(q, i);
        else
            PushTof(q, i);
        if (i % 100 == 50) {
            std::uint8_t cut[3] = {kMagic0, kMagic1, kTypeTof};
            q.Push(kKindReceivedFrame, i, cut, 3);
        }
    }
    const std::uint64_t total = q.writeCount();
    LogFileWriter w(q, dir_, 65536);
    ASSERT_TRUE(w.Start());
    w.Stop();
    std::string expected = Expected(q, 0, total, &RenderLogLine);
    std::string all = CheckFiles(w);
    EXPECT_TRUE(all == expected);
    EXPECT_EQ(q.fileCursor, total);
}

// Stop while idle: the writer ends, and its file is exactly its text (empty when nothing came).
TEST_F(LogFileWriterTest, StopWhileIdle) {
    for (std::uint32_t records : {0u, 1u, 40u}) {
        SCOPED_TRACE(records);
        std::string sub = dir_ + "/idle" + std::to_string(records);
        RecordQueue q(256);
        LogFileWriter w(q, sub, 1048576);
        w.setRendererForTest(&TestLine);
        ASSERT_TRUE(w.Start());
        ASSERT_TRUE(WaitFor([&] { return w.filesBegun() == 1; }));
        PushRange(q, 0, records);
        std::string expected = Expected(q, 0, records, &TestLine);
        std::uint64_t lines = static_cast<std::uint64_t>(std::count(expected.begin(), expected.end(), '\n'));
        ASSERT_TRUE(WaitFor([&] { return w.linesWritten() == lines; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let it go idle
        w.Stop();
        EXPECT_FALSE(w.running());
        EXPECT_EQ(CheckFiles(w), expected);
        ASSERT_EQ(w.filesBegun(), 1u);
    }
}

std::atomic<std::uint64_t> g_renderCalls{0};
int CountedLine(const RecordSlot* rec, char* out) {
    g_renderCalls.fetch_add(1, std::memory_order_relaxed);
    return TestLine(rec, out);
}
// One line per 65536 records, and slower than the producer: the writer never catches up and
// its file never fills, so only the writer's check while busy can end it.
int SparseLine(const RecordSlot* rec, char* out) {
    g_renderCalls.fetch_add(1, std::memory_order_relaxed);
    volatile std::uint32_t spin = rec->stamp;
    for (int i = 0; i < 1000; ++i) spin = spin * 1664525u + 1013904223u;
    return rec->stamp % 65536 == 0 ? TestLine(rec, out) : 0;
}

// Stop while a producer keeps the queue busy: the writer still ends (the producer is still
// pushing when Stop returns), after taking what was queued at the request, with its files cut.
TEST_F(LogFileWriterTest, StopWhileTrafficNeverPauses) {
    const struct {
        const char* name;
        LogLineRenderer render;
    } cases[] = {{"files fill up", &CountedLine}, {"file never fills", &SparseLine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordQueue q(65536);
        LogFileWriter w(q, dir_ + "/" + c.name, 1048576);
        w.setRendererForTest(c.render);
        std::atomic<bool> producing{true};
        std::atomic<bool> producerGaveUp{false};
        ASSERT_TRUE(w.Start());
        std::thread producer([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::uint32_t serial = 0;
            while (producing.load(std::memory_order_relaxed)) {
                PushTof(q, serial++);
                if ((serial & 1023) == 0 && std::chrono::steady_clock::now() > until) {
                    producerGaveUp = true;
                    break;
                }
            }
        });
        const std::uint64_t callsBefore = g_renderCalls.load();
        EXPECT_TRUE(WaitFor([&] { return g_renderCalls.load() - callsBefore > 50000; }));
        std::uint64_t queuedAtStop = q.writeCount();
        w.Stop();
        bool stillProducing = !producerGaveUp.load();
        producing = false;
        producer.join();
        EXPECT_TRUE(stillProducing) << "the writer ended only when the traffic did";
        EXPECT_FALSE(w.running());
        EXPECT_GE(q.fileCursor, queuedAtStop);

        // Lines are whole, in increasing order, and all of them counted.
        std::string all = CheckFiles(w);
        std::uint64_t lines = 0;
        long long last = -1;
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            long long serial = std::stoll(all.substr(at, 8));
            ASSERT_GT(serial, last) << "line out of order at byte " << at;
            last = serial;
            RecordSlot probe{};
            probe.stamp = static_cast<std::uint32_t>(serial);
            char line[LogFileWriter::kLineReserve];
            int n = TestLine(&probe, line);
            ASSERT_EQ(static_cast<std::size_t>(n), end + 2 - at) << "broken line at byte " << at;
            ++lines;
            at = end + 2;
        }
        EXPECT_EQ(lines, w.linesWritten());
    }
}

struct OverrunCase {
    std::uint32_t pushed;
    std::uint64_t resumeAt;
};

// A stalled writer (started after the ring overran) resumes at writeCount - capacity + 1.
TEST_F(LogFileWriterTest, OverrunSkipsToTheOldestSafeRecord) {
    const OverrunCase cases[] = {{63, 0}, {64, 1}, {65, 2}, {200, 137}, {1000, 937}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushed);
        std::string sub = dir_ + "/overrun" + std::to_string(c.pushed);
        RecordQueue q(64);
        PushRange(q, 0, c.pushed);
        // The expected text is rendered from what the ring still holds.
        std::string expected = Expected(q, c.resumeAt, c.pushed, &TestLine);
        LogFileWriter w(q, sub, 1048576);
        w.setRendererForTest(&TestLine);
        ASSERT_TRUE(w.Start());
        w.Stop();
        EXPECT_EQ(w.recordsSkipped(), c.resumeAt);
        EXPECT_EQ(q.fileCursor, c.pushed);
        EXPECT_EQ(CheckFiles(w), expected);
    }
}

// A missing recording directory is created, with its missing parents.
TEST_F(LogFileWriterTest, MissingDirectoryIsCreated) {
    for (const char* sub : {"/shared", "/a/b/shared"}) {
        SCOPED_TRACE(sub);
        std::string path = dir_ + sub;
        RecordQueue q(256);
        PushRange(q, 0, 100);
        LogFileWriter w(q, path, 1048576);
        w.setRendererForTest(&TestLine);
        ASSERT_TRUE(w.Start());
        w.Stop();
        ASSERT_EQ(w.filesBegun(), 1u);
        EXPECT_EQ(fs::path(w.filesWritten()[0]).parent_path(), fs::path(path));
        EXPECT_EQ(CheckFiles(w), Expected(q, 0, 100, &TestLine));
        EXPECT_TRUE(RecordingFailures().empty());
    }
}

// A directory that cannot exist (a regular file in its path): one event, the writer keeps
// draining into memory and retries; once the path is free, recording resumes in a file.
TEST_F(LogFileWriterTest, UncreatableDirectoryIsReportedOnceAndRecovers) {
    std::string blocker = dir_ + "/blocker";
    std::ofstream(blocker) << "x";
    std::string path = blocker + "/shared";
    RecordQueue q(4096);
    LogFileWriter w(q, path, 4096);  // the memory stand-in fills after a few lines
    w.setRendererForTest(&TestLine);
    ASSERT_TRUE(w.Start());
    PushRange(q, 0, 2000);
    ASSERT_TRUE(WaitFor([&] { return w.linesDiscarded() > 1500; }));
    EXPECT_TRUE(w.running());
    EXPECT_TRUE(w.recordingToMemory());
    EXPECT_GT(w.fileFailures(), 5u) << "a full memory buffer must lead to a new attempt";
    EXPECT_EQ(w.filesBegun(), 0u);
    EXPECT_EQ(RecordingFailures(), std::vector<int>{ENOTDIR});
    EXPECT_EQ(FailureText(), u"$ 创建记录文件失败，错误码0x00000014，报文只保存在内存中。");

    fs::remove(blocker);
    std::uint32_t next = 2000;
    ASSERT_TRUE(WaitFor([&] {
        PushRange(q, next, 50);
        next += 50;
        return w.filesBegun() > 0;
    }));
    w.Stop();
    EXPECT_FALSE(w.recordingToMemory());
    EXPECT_FALSE(CheckFiles(w).empty());
    EXPECT_EQ(RecordingFailures(), std::vector<int>{ENOTDIR});
}

struct FullDiskCase {
    const char* name;
    std::int64_t maxBytes;
    std::uint64_t completeFiles;  // files that fit before the disk is full
};

// A full file system fails at file creation (the blocks are reserved up front), never as a
// fault while lines are written; the failure is reported once and nothing half-made is left.
TEST_F(LogFileWriterTest, FullFileSystemFailsAtCreation) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string mnt = dir_ + "/mnt";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = mnt;
    const FullDiskCase cases[] = {
        {"larger than the disk", 4LL * 1048576, 0},
        {"second file does not fit", 700 * 1024, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = mnt + "/" + std::to_string(c.maxBytes);
        std::uint64_t failuresBefore = RecordingFailures().size();
        RecordQueue q(16384);
        PushRange(q, 0, 12000);  // about 1.5 MiB of text
        LogFileWriter w(q, path, c.maxBytes);
        w.setRendererForTest(&TestLine);
        ASSERT_TRUE(w.Start());
        ASSERT_TRUE(WaitFor([&] { return w.fileFailures() > 0; }));
        EXPECT_TRUE(w.running());
        w.Stop();
        EXPECT_EQ(w.filesBegun(), c.completeFiles);
        std::vector<int> failures = RecordingFailures();
        ASSERT_EQ(failures.size(), failuresBefore + 1);
        EXPECT_EQ(failures.back(), ENOSPC);
        std::string all = CheckFiles(w);
        if (c.completeFiles > 0) {
            std::string expected = Expected(q, 0, 12000, &TestLine);
            EXPECT_EQ(all, expected.substr(0, all.size()));
            EXPECT_GT(all.size(), 600u * 1024);
        }
        std::error_code ec;
        fs::remove_all(path, ec);
    }
}

// Settings beyond what a file can take are limited; tiny ones are raised to one page.
TEST_F(LogFileWriterTest, MaximumSizeIsLimited) {
    struct {
        std::int64_t asked, used;
    } cases[] = {
        {3000LL * 1048576, LogFileWriter::kMaxFileBytes},
        {2048LL * 1048576, 2047LL * 1048576},
        {2047LL * 1048576, 2047LL * 1048576},
        {10LL * 1048576, 10LL * 1048576},
        {100, LogFileWriter::kMinFileBytes},
    };
    RecordQueue q(16);
    for (const auto& c : cases) {
        LogFileWriter w(q, dir_, c.asked);
        EXPECT_EQ(w.maxFileBytes(), c.used) << c.asked;
    }
}

}  // namespace
}  // namespace ostrel
