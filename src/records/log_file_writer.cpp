#include "records/log_file_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "app/clock.h"
#include "protocol/render.h"
#include "records/event_text.h"

namespace ostrel {

// Where the lines of the current file (or of the memory stand-in) go.
struct LogFileWriter::Output {
    int fd = -1;               // the open file; -1 for memory
    bool memory = false;       // lines go into memory and are thrown away when it is full
    char* view = nullptr;      // mapped window (file) or the memory buffer; null: lines are dropped
    std::int64_t viewStart = 0;
    std::int64_t viewLen = 0;
    std::int64_t pos = 0;      // next free byte inside the view
    std::int64_t written = 0;  // bytes in this output so far (viewStart + pos)
    std::int64_t limit = 0;    // size of the output: the maximum file size or the memory size
    std::string path;
};

namespace {

std::int64_t PageBytes() {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? p : 4096;
}

// mkdir -p: creates every missing directory of path. Errors show up when the file is opened.
void MakeDirectories(const std::string& path) {
    if (path.empty()) return;
    std::string part;
    part.reserve(path.size());
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!part.empty() && part != "/") mkdir(part.c_str(), 0755);
        }
        if (i < path.size()) part.push_back(path[i]);
    }
}

std::string FileNameOf(std::int64_t localEpochMs) {
    LocalTime t = EpochMsToLocalTime(localEpochMs);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d%03d.txt", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return name;
}

}  // namespace

LogFileWriter::LogFileWriter(RecordQueue& traffic, std::string directory, std::int64_t maxFileBytes)
    : traffic_(traffic), directory_(std::move(directory)), maxFileBytes_(maxFileBytes), render_(&RenderLogLine) {
    if (maxFileBytes_ > kMaxFileBytes) maxFileBytes_ = kMaxFileBytes;
    if (maxFileBytes_ < kMinFileBytes) maxFileBytes_ = kMinFileBytes;
}

LogFileWriter::~LogFileWriter() { Stop(); }

void LogFileWriter::setViewBytesForTest(std::int64_t bytes) {
    const std::int64_t page = PageBytes();
    if (bytes < page) bytes = page;
    viewBytes_ = (bytes + page - 1) / page * page;
}

std::vector<std::string> LogFileWriter::filesWritten() const {
    std::lock_guard<std::mutex> g(filesLock_);
    return files_;
}

bool LogFileWriter::Start() {
    if (thread_.joinable()) return true;
    failureReported_ = false;
    runFlag_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread(&LogFileWriter::Run, this);
    } catch (const std::system_error&) {
        runFlag_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void LogFileWriter::Stop() {
    if (!thread_.joinable()) return;
    // What is queued now is still written; later records are left for the next run.
    stopAt_.store(traffic_.writeCount(), std::memory_order_relaxed);
    runFlag_.store(false, std::memory_order_release);
    // Joined without a time limit: the queue and the document outlive the writer.
    thread_.join();
}

bool LogFileWriter::StopDue(std::uint64_t cursor) const {
    return !runFlag_.load(std::memory_order_acquire) && cursor >= stopAt_.load(std::memory_order_relaxed);
}

void LogFileWriter::ReportFailure(int error) {
    fileFailures_.fetch_add(1, std::memory_order_relaxed);
    toMemory_.store(true, std::memory_order_relaxed);
    if (failureReported_) return;  // once per streak of failures
    failureReported_ = true;
    PushEvent(ClockMs(), kEventRecordingFileFailed, 0, error);
}

bool LogFileWriter::MapView(Output& out, std::int64_t start) {
    if (out.view != nullptr) munmap(out.view, static_cast<std::size_t>(out.viewLen));
    out.view = nullptr;
    std::int64_t len = out.limit - start;
    if (len > viewBytes_) len = viewBytes_;
    void* p = mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, out.fd,
                   static_cast<off_t>(start));
    if (p == MAP_FAILED) return false;
    out.view = static_cast<char*>(p);
    out.viewStart = start;
    out.viewLen = len;
    out.pos = 0;
    return true;
}

bool LogFileWriter::BeginFile(Output& out) {
    out = Output{};
    out.limit = maxFileBytes_;
    const std::string prefix = directory_.empty() || directory_.back() == '/' ? directory_ : directory_ + "/";
    // Named after the local time; a name already taken (a file begun in the same millisecond)
    // is never replaced: the next millisecond's name is tried instead.
    const std::int64_t nowMs = LocalTimeToEpochMs(SystemLocalTimeNow());
    bool madeDirectory = false;
    int fd = -1;
    std::string path;
    for (int attempt = 0; fd < 0; ++attempt) {
        path = prefix + FileNameOf(nowMs + attempt);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) break;
        const int err = errno;
        if (err == EEXIST && attempt < 100000) continue;
        if (err == EINTR) {
            --attempt;
            continue;
        }
        if (err == ENOENT && !madeDirectory) {
            MakeDirectories(directory_);
            madeDirectory = true;
            --attempt;
            continue;
        }
        ReportFailure(err);
        return false;
    }
    // Reserve every block now: a full disk fails here, never as a fault while writing.
    int rc;
    do {
        rc = posix_fallocate(fd, 0, static_cast<off_t>(out.limit));
    } while (rc == EINTR);
    if (rc == 0) {
        out.fd = fd;
        if (!MapView(out, 0)) rc = errno != 0 ? errno : ENOMEM;
    }
    if (rc != 0) {
        close(fd);
        unlink(path.c_str());
        out = Output{};
        ReportFailure(rc);
        return false;
    }
    out.path = path;
    failureReported_ = false;
    toMemory_.store(false, std::memory_order_relaxed);
    filesBegun_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(filesLock_);
    files_.push_back(path);
    return true;
}

void LogFileWriter::BeginMemory(Output& out) {
    out = Output{};
    out.memory = true;
    if (memory_ == nullptr) {
        // Bounded by one view, so that a missing disk never costs more than that in memory.
        memoryBytes_ = static_cast<std::size_t>(maxFileBytes_ < kViewBytes ? maxFileBytes_ : kViewBytes);
        void* p = mmap(nullptr, memoryBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        memory_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    out.view = memory_;
    out.viewLen = memory_ != nullptr ? static_cast<std::int64_t>(memoryBytes_) : 0;
    out.limit = static_cast<std::int64_t>(memoryBytes_);
}

void LogFileWriter::CloseOutput(Output& out) {
    if (!out.memory && out.fd >= 0) {
        if (out.view != nullptr) munmap(out.view, static_cast<std::size_t>(out.viewLen));
        // Cut off the reserved tail: the file is as long as its text.
        while (ftruncate(out.fd, static_cast<off_t>(out.written)) != 0 && errno == EINTR) {
        }
        close(out.fd);
    }
    out = Output{};
}

// Copies one rendered line into the output; false when the next view could not be mapped
// (the line is then kept in pending_ and the file ends before it).
bool LogFileWriter::WriteLine(Output& out, const char* line, int length) {
    if (out.view == nullptr) {  // memory stand-in that could not be allocated: drop
        out.written += length;
        return true;
    }
    std::int64_t room = out.viewLen - out.pos;
    if (length <= room) {
        std::memcpy(out.view + out.pos, line, static_cast<std::size_t>(length));
        out.pos += length;
        out.written += length;
        return true;
    }
    const int head = static_cast<int>(room);
    std::memcpy(out.view + out.pos, line, static_cast<std::size_t>(head));
    if (!MapView(out, out.viewStart + out.viewLen)) {
        std::memcpy(pending_, line, static_cast<std::size_t>(length));
        pendingLength_ = length;
        return false;
    }
    std::memcpy(out.view, line + head, static_cast<std::size_t>(length - head));
    out.pos = length - head;
    out.written += length;
    return true;
}

void LogFileWriter::Run() {
    Output out;
    const std::uint64_t capacity = traffic_.capacity();
    for (;;) {
        if (!BeginFile(out)) BeginMemory(out);
        if (pendingLength_ > 0) {
            int length = pendingLength_;
            pendingLength_ = 0;
            if (WriteLine(out, pending_, length)) {
                (out.memory ? linesDiscarded_ : linesWritten_).fetch_add(1, std::memory_order_relaxed);
            }
        }
        bool broken = false;  // the file cannot take more lines (a view failed)
        int brokenError = 0;
        bool ending = false;
        while (!broken && out.written + kLineReserve <= out.limit) {
            std::uint64_t cursor = traffic_.fileCursor;
            // Seen while busy too, so that endless traffic cannot hold the writer.
            if (StopDue(cursor)) {
                ending = true;
                break;
            }
            const std::uint64_t wc = traffic_.writeCount();
            if (!traffic_.hasStorage()) {
                traffic_.fileCursor = 0;
            } else if (cursor < wc) {
                if (wc - cursor >= capacity) {
                    // The oldest unread records were overwritten: resume at the oldest one a
                    // writer cannot be replacing right now, and go on at once.
                    const std::uint64_t resume = wc - capacity + 1;
                    recordsSkipped_.fetch_add(resume - cursor, std::memory_order_relaxed);
                    traffic_.fileCursor = resume;
                    continue;
                }
                RecordSlot rec;
                // False only when the record is being overwritten: the counters say so next time.
                if (!traffic_.ReadAbsolute(cursor, rec)) continue;
                traffic_.fileCursor = cursor + 1;
                int n;
                if (out.view != nullptr && out.viewLen - out.pos >= kLineReserve) {
                    n = render_(&rec, out.view + out.pos);
                    if (n <= 0) continue;
                    if (n > kLineReserve) n = kLineReserve;
                    out.pos += n;
                    out.written += n;
                } else {
                    char line[kLineReserve + 64];
                    n = render_(&rec, line);
                    if (n <= 0) continue;
                    if (n > kLineReserve) n = kLineReserve;
                    if (!WriteLine(out, line, n)) {
                        brokenError = errno != 0 ? errno : ENOMEM;
                        broken = true;
                        continue;
                    }
                }
                (out.memory ? linesDiscarded_ : linesWritten_).fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // Nothing new.
            if (StopDue(traffic_.fileCursor)) {
                ending = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
        }
        if (broken) ReportFailure(brokenError);
        CloseOutput(out);
        if (ending || StopDue(traffic_.fileCursor)) break;
    }
    pendingLength_ = 0;
    if (memory_ != nullptr) munmap(memory_, memoryBytes_);
    memory_ = nullptr;
    toMemory_.store(false, std::memory_order_relaxed);
}

}  // namespace ostrel
