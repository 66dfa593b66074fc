// Records the TrafficQueue as text lines into size-limited, memory-mapped files.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "records/record_queue.h"

namespace ostrel {

class LogFileWriter {
public:
    // Largest accepted file size (2047 MiB); larger settings are limited to it.
    static constexpr std::int64_t kMaxFileBytes = 2047LL * 1048576LL;

    LogFileWriter(RecordQueue& traffic, std::string directory, std::int64_t maxFileBytes);
    ~LogFileWriter();  // stops and joins
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Starts the writer thread; false when it could not be created (then nothing records).
    bool Start();
    // Asks the writer to end, lets it catch up with the queue and close (cut) its file, and
    // joins the thread. Safe to call more than once.
    void Stop();
    bool running() const { return thread_.joinable(); }

    std::int64_t maxFileBytes() const { return maxFileBytes_; }
    const std::string& directory() const { return directory_; }

    // Statistics, readable from any thread.
    std::uint64_t linesWritten() const { return linesWritten_.load(std::memory_order_relaxed); }
    std::uint64_t filesBegun() const { return filesBegun_.load(std::memory_order_relaxed); }
    std::uint64_t recordsSkipped() const { return recordsSkipped_.load(std::memory_order_relaxed); }

private:
    void Run();

    RecordQueue& traffic_;
    std::string directory_;
    std::int64_t maxFileBytes_;
    std::thread thread_;
    std::atomic<bool> runFlag_{false};
    std::atomic<std::uint64_t> linesWritten_{0};
    std::atomic<std::uint64_t> filesBegun_{0};
    std::atomic<std::uint64_t> recordsSkipped_{0};
};

}  // namespace ostrel
