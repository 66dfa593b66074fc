// Records the TrafficQueue as text lines into size-limited, memory-mapped files.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/record_queue.h"

namespace ostrel {

// Renders one record as a recording line (at most 260 bytes into out); 0 when no line.
using LogLineRenderer = int (*)(const RecordSlot* record, char* out);

class LogFileWriter {
public:
    // Largest accepted file size (2047 MiB); larger settings are limited to it.
    static constexpr std::int64_t kMaxFileBytes = 2047LL * 1048576LL;
    // Smallest file size: one page, room for many lines; smaller settings are raised to it.
    static constexpr std::int64_t kMinFileBytes = 4096;
    // Size of one mapped window onto a file (or the file size when that is smaller).
    static constexpr std::int64_t kViewBytes = 32LL * 1048576LL;
    // Room one line may take; a line is never begun with less room than this.
    static constexpr int kLineReserve = 260;
    // Pause of an idle writer.
    static constexpr int kIdleSleepMs = 10;

    LogFileWriter(RecordQueue& traffic, std::string directory, std::int64_t maxFileBytes);
    ~LogFileWriter();  // stops and joins
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Starts the writer thread; false when it could not be created (then nothing records).
    // True without a second thread when it already runs.
    bool Start();
    // Asks the writer to end, lets it catch up with the records queued at this moment, close
    // (cut) its file, and joins the thread. Safe to call more than once.
    void Stop();
    bool running() const { return thread_.joinable(); }

    std::int64_t maxFileBytes() const { return maxFileBytes_; }
    const std::string& directory() const { return directory_; }

    // Statistics, readable from any thread.
    std::uint64_t linesWritten() const { return linesWritten_.load(std::memory_order_relaxed); }
    std::uint64_t filesBegun() const { return filesBegun_.load(std::memory_order_relaxed); }
    std::uint64_t recordsSkipped() const { return recordsSkipped_.load(std::memory_order_relaxed); }
    // Failed attempts to begin a file (each retry counts).
    std::uint64_t fileFailures() const { return fileFailures_.load(std::memory_order_relaxed); }
    // Lines that went into the memory buffer because no file could be created.
    std::uint64_t linesDiscarded() const { return linesDiscarded_.load(std::memory_order_relaxed); }
    // True while lines go into memory instead of a file.
    bool recordingToMemory() const { return toMemory_.load(std::memory_order_relaxed); }
    // Paths of the files begun, in order.
    std::vector<std::string> filesWritten() const;

    // Tests: size of one mapped view (rounded up to whole pages); call before Start.
    void setViewBytesForTest(std::int64_t bytes);
    // Tests and benchmarks: the line renderer (RenderLogLine unless set); call before Start.
    void setRendererForTest(LogLineRenderer renderer) { render_ = renderer; }

private:
    struct Output;

    void Run();
    bool BeginFile(Output& out);
    void BeginMemory(Output& out);
    void CloseOutput(Output& out);
    bool MapView(Output& out, std::int64_t start);
    bool WriteLine(Output& out, const char* line, int length);
    void ReportFailure(int error);
    bool StopDue(std::uint64_t cursor) const;

    RecordQueue& traffic_;
    std::string directory_;
    std::int64_t maxFileBytes_;
    std::int64_t viewBytes_ = kViewBytes;
    LogLineRenderer render_;
    std::thread thread_;
    std::atomic<bool> runFlag_{false};
    // Records queued when the stop was asked for: the writer ends once it has taken them.
    std::atomic<std::uint64_t> stopAt_{0};
    std::atomic<std::uint64_t> linesWritten_{0};
    std::atomic<std::uint64_t> filesBegun_{0};
    std::atomic<std::uint64_t> recordsSkipped_{0};
    std::atomic<std::uint64_t> fileFailures_{0};
    std::atomic<std::uint64_t> linesDiscarded_{0};
    std::atomic<bool> toMemory_{false};
    bool failureReported_ = false;  // writer thread only: the current failure streak was reported
    // Memory that takes the lines while no file can be created (writer thread only).
    char* memory_ = nullptr;
    std::size_t memoryBytes_ = 0;
    // A line whose next view could not be mapped: it begins the next output.
    char pending_[kLineReserve];
    int pendingLength_ = 0;
    mutable std::mutex filesLock_;
    std::vector<std::string> files_;
};

}  // namespace ostrel
