#include "app/headless_console.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/access_points.h"
#include "app/clock.h"
#include "app/document.h"
#include "app/settings.h"
#include "app/text.h"
#include "app/transport_control.h"
#include "protocol/render.h"
#include "records/data_list.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace ostrel {
namespace {

constexpr int kPollMs = 50;
constexpr int kTextCap = 1024;

// Reads new records of one queue in order, remembering how far it got.
struct QueueCursor {
    const RecordQueue* queue = nullptr;
    std::uint64_t next = 0;
};

// Blocks SIGINT and SIGTERM for this thread (and the threads it creates from now on) and
// returns a descriptor that reports them; SIGPIPE is ignored so a closed pipe is an error.
// A blocked signal is queued even when its action is "ignore", so a console started in the
// background by a script (SIGINT inherited as ignored) still sees it. Both stay blocked when
// the gate goes: a second stop signal that comes while the console stops, or after, must not
// end the process before it exits with its own status.
struct SignalGate {
    SignalGate() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, nullptr);
    }
    ~SignalGate() {
        if (fd >= 0) close(fd);
    }
    // True when a stop signal arrived (reads them all).
    bool Stopped() {
        bool stop = false;
        signalfd_siginfo info;
        while (fd >= 0 && read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop = true;
        return stop;
    }
    int fd = -1;
};

class Printer {
public:
    Printer(const RecordQueue& events, const RecordQueue& traffic, bool frames, SignalGate& signals)
        : frames_(frames), signals_(signals) {
        events_.queue = &events;
        traffic_.queue = &traffic;
        out_.reserve(1 << 16);
    }

    // Prints every record written since the last call; false once standard output is gone.
    bool PrintNew() {
        std::uint64_t skippedEvents = 0;
        std::uint64_t skippedFrames = 0;
        std::uint64_t eventEnd = Catch(events_, skippedEvents);
        std::uint64_t frameEnd = frames_ ? Catch(traffic_, skippedFrames) : traffic_.next;
        if (skippedEvents != 0) SkipNote(skippedEvents, "条日志记录");
        if (skippedFrames != 0) SkipNote(skippedFrames, "条报文记录");

        // Both queues in stamp order (records of one queue keep their own order).
        RecordSlot ev{}, fr{};
        bool haveEv = Next(events_, eventEnd, ev);
        bool haveFr = frames_ && Next(traffic_, frameEnd, fr);
        while (haveEv || haveFr) {
            if (haveEv && (!haveFr || ev.stamp <= fr.stamp)) {
                Line(ev, false);
                haveEv = Next(events_, eventEnd, ev);
            } else {
                Line(fr, true);
                haveFr = Next(traffic_, frameEnd, fr);
            }
            if (out_.size() > (1u << 20) && !Flush()) return false;
        }
        if (lost_ != 0) {
            SkipNote(lost_, "条记录在输出前已被覆盖");
            lost_ = 0;
        }
        return Flush();
    }

private:
    // Moves the cursor past records that were overwritten before they could be printed;
    // returns the end of this batch.
    static std::uint64_t Catch(QueueCursor& c, std::uint64_t& skipped) {
        std::uint64_t end = c.queue->writeCount();
        std::uint64_t cap = c.queue->capacity();
        if (end > c.next + cap) {
            skipped = end - cap - c.next;
            c.next = end - cap;
        }
        return end;
    }

    bool Next(QueueCursor& c, std::uint64_t end, RecordSlot& out) {
        while (c.next < end) {
            std::uint64_t n = c.next++;
            if (c.queue->ReadAbsolute(n, out)) return true;
            ++lost_;  // overwritten while this batch ran
        }
        return false;
    }

    void Stamp(std::uint32_t stamp) {
        char t[32];
        int n = FormatStampText(stamp, t);
        out_.append(t, static_cast<std::size_t>(n > 0 ? n : 0));
    }

    void SkipNote(std::uint64_t count, const char* what) {
        Stamp(ClockMs());
        out_ += "\t跳过\t输出跟不上，略过 ";
        out_ += std::to_string(count);
        out_ += what;
        out_ += '\n';
    }

    void Line(const RecordSlot& r, bool frame) {
        int payloadLength = static_cast<int>(r.length) - kRecordHeaderSize;
        if (payloadLength < 0) payloadLength = 0;
        if (payloadLength > kRecordPayloadMax) payloadLength = kRecordPayloadMax;
        int n = 0;
        if (frame) {
            n = RenderRecordText(r, text_, kTextCap);
        } else if ((r.kind & 0xFFFFu) == kKindEvent) {
            n = FormatEventText(r.payload, payloadLength, text_, kTextCap);
        }
        Stamp(r.stamp);
        out_ += '\t';
        out_ += Utf16ToUtf8(RecordKindName(r.kind));
        out_ += '\t';
        if (n > 0) out_ += Utf16ToUtf8(std::u16string_view(text_, static_cast<std::size_t>(n)));
        out_ += '\n';
    }

    // Writes the batch. While standard output cannot take it (a reader that stopped reading),
    // a stop signal still gets through: it is noted, and from then on every wait for the
    // output is bounded, so the console stops even if nobody reads.
    bool Flush() {
        std::size_t done = 0;
        while (done < out_.size()) {
            pollfd p[2] = {{STDOUT_FILENO, POLLOUT, 0}, {signals_.fd, POLLIN, 0}};
            int r = poll(p, stopRequested_ ? 1 : 2, stopRequested_ ? 2000 : 100);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) {
                if (stopRequested_) break;  // nobody reads: give the output up
                continue;
            }
            if (!stopRequested_ && (p[1].revents & POLLIN) && signals_.Stopped()) stopRequested_ = true;
            if (p[0].revents & POLLOUT) {
                std::size_t chunk = std::min<std::size_t>(out_.size() - done, 4096);
                ssize_t w = write(STDOUT_FILENO, out_.data() + done, chunk);
                if (w > 0) done += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) break;  // EPIPE: nobody reads any more
            } else if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                break;
            }
        }
        bool complete = done >= out_.size();
        out_.clear();
        return complete;
    }

public:
    // A stop signal arrived while output was being written.
    bool stopRequested() const { return stopRequested_; }
    // The console is stopping: from now on output waits are bounded.
    void Stopping() { stopRequested_ = true; }

private:
    QueueCursor events_;
    QueueCursor traffic_;
    bool frames_;
    SignalGate& signals_;
    bool stopRequested_ = false;
    std::uint64_t lost_ = 0;
    std::string out_;
    char16_t text_[kTextCap];
};

}  // namespace

int RunHeadless(const HeadlessOptions& options) {
    TransportKind kind = ReadTransportKind();
    if (!options.serialDevice.empty()) kind = kTransportSerial;
    else if (!options.udpPort.empty()) kind = kTransportUdp;
    if (kind == kTransportSerial && options.serialDevice.empty()) {
        std::fprintf(stderr,
                     "ostrel: the settings file selects the serial port (transfer/use is not 1); "
                     "name the device with --serial DEVICE or choose --udp PORT\n");
        return 2;
    }

    // Before any thread exists, so that every thread inherits the blocked signals.
    SignalGate signals;
    if (signals.fd < 0) {
        std::fprintf(stderr, "ostrel: cannot watch for stop signals: %s\n", std::strerror(errno));
        return 1;
    }
    ClockMs();  // the clock's first reading, before any transport can deliver

    auto doc = std::make_unique<COstrelDoc>();  // publishes g_registry
    doc->PublishLogView();
    auto rxList = std::make_unique<CDataList>();
    auto txList = std::make_unique<CDataList>();
    g_rxDataList.store(rxList.get(), std::memory_order_release);
    g_txDataList.store(txList.get(), std::memory_order_release);
    doc->OnNewDocument();  // starts the writer when recording is enabled

    Printer printer(doc->eventQueue(), doc->trafficQueue(), options.frames, signals);
    auto transport = std::make_unique<TransportControl>(kind);
    if (kind == kTransportUdp) {
        std::u16string portText =
            options.udpPort.empty() ? ReadSettingValue(u"transfer", u"rxport") : Utf8ToUtf16(options.udpPort);
        transport->OpenUdp(portText);
    } else {
        transport->OpenSerial(options.serialDevice, options.baud);  // 0: the default rate
    }

    bool outputOpen = printer.PrintNew();
    // Runs until a stop signal, or until standard output is gone (its reader ended).
    while (outputOpen && !printer.stopRequested()) {
        pollfd p{signals.fd, POLLIN, 0};
        int r = poll(&p, 1, kPollMs);
        if (r > 0 && signals.Stopped()) break;
        outputOpen = printer.PrintNew();
    }

    // Stop in order: no delivery after the transport stops; then the last records are
    // printed, the writer catches up and cuts its file, and the access points go.
    printer.Stopping();
    transport->Stop();
    if (outputOpen) outputOpen = printer.PrintNew();
    doc->OnCloseDocument();
    if (outputOpen) printer.PrintNew();

    std::uint64_t datagrams = transport->udp().datagrams();
    std::uint64_t bytes = transport->serial().bytesRead();
    std::uint64_t frames = doc->trafficQueue().writeCount();
    std::uint64_t events = doc->eventQueue().writeCount();
    LogFileWriter* writer = doc->writer();
    std::uint64_t lines = writer != nullptr ? writer->linesWritten() : 0;
    std::uint64_t files = writer != nullptr ? writer->filesBegun() : 0;
    std::uint64_t skipped = writer != nullptr ? writer->recordsSkipped() : 0;

    transport.reset();
    doc->WithdrawLogView();
    g_rxDataList.store(nullptr, std::memory_order_release);
    g_txDataList.store(nullptr, std::memory_order_release);
    rxList.reset();
    txList.reset();
    doc.reset();  // clears g_registry, releases queues and registry

    if (options.printStats) {
        std::fprintf(stderr,
                     "ostrel: datagrams=%llu serial_bytes=%llu frames=%llu events=%llu lines=%llu files=%llu "
                     "skipped=%llu\n",
                     static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(frames), static_cast<unsigned long long>(events),
                     static_cast<unsigned long long>(lines), static_cast<unsigned long long>(files),
                     static_cast<unsigned long long>(skipped));
    }
    return 0;
}

}  // namespace ostrel
