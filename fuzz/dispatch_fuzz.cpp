// Any received buffer through the dispatcher into a configured registry and the record
// queues, then every record it produced through the text renderers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "app/access_points.h"
#include "devices/registry.h"
#include "protocol/dispatcher.h"
#include "protocol/render.h"
#include "records/data_list.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace {

using namespace ostrel;

// Built once and never destroyed: the access points keep pointing at it for the whole run.
struct Console {
    DeviceRegistry registry;
    RecordQueue traffic{4096};
    RecordQueue events{4096};
    RecordQueue samples{16};
    LogViewLink link;
    CDataList rx;

    Console() {
        {
            std::lock_guard<std::mutex> g(registry.lock());
            // Short ids (as the integer POS and the list frames carry them) and full 64-bit ids.
            for (DeviceId id : {0x0001ULL, 0x0002ULL, 0xA001ULL, 0x1122334455660003ULL}) registry.LookupAnchor(id, true);
            for (DeviceId id : {0x0010ULL, 0x1001ULL, 0xBEEFULL, 0x2000000000001002ULL}) registry.LookupTag(id, true);
        }
        link.traffic = &traffic;
        link.events = &events;
        link.samples = &samples;
        g_registry.store(&registry, std::memory_order_release);
        g_logView.store(&link, std::memory_order_release);
        g_rxDataList.store(&rx, std::memory_order_release);
    }
};

Console& TheConsole() {
    static Console* console = new Console;
    return *console;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Renders a record every way the console does, and checks the bounds of each result.
void RenderRecord(const RecordSlot& r, bool isEvent) {
    static thread_local char16_t wide[4096 + 8];
    static thread_local char line[kLogLineMax + 8];
    for (int cap : {4096, 61, 7, 1}) {
        wide[cap] = u'#';
        const int n = RenderRecordText(r, wide, cap);
        Check(n >= 0 && n <= cap && wide[cap] == u'#');
    }
    std::memset(line, '#', sizeof line);
    const int n = RenderLogLine(&r, line);
    Check(n >= 0 && n <= kLogLineMax);
    for (std::size_t k = static_cast<std::size_t>(n); k < sizeof line; ++k) Check(line[k] == '#');
    if (n > 0) Check(n >= kStampTextSize + 3 && line[n - 2] == '\r' && line[n - 1] == '\n');
    if (isEvent) {
        const int payload = static_cast<int>(r.length) - kRecordHeaderSize;
        const int m = FormatEventText(r.payload, payload < 0 ? 0 : (payload > 54 ? 54 : payload), wide, 4096);
        Check(m >= 0 && m <= 4096);
    }
}

void DrainNewRecords(const RecordQueue& q, std::uint64_t from, bool isEvent) {
    const std::uint64_t to = q.writeCount();
    for (std::uint64_t c = from; c < to; ++c) {
        RecordSlot r;
        if (q.ReadAbsolute(c, r)) RenderRecord(r, isEvent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Console& console = TheConsole();
    const std::int32_t length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(size);
    const std::uint32_t stamp = size >= 4 ? (static_cast<std::uint32_t>(data[size - 1]) << 24) | data[0] : 0;

    const std::uint64_t traffic0 = console.traffic.writeCount();
    const std::uint64_t events0 = console.events.writeCount();
    DispatchFrames(data, length, stamp);
    DrainNewRecords(console.traffic, traffic0, false);
    DrainNewRecords(console.events, events0, true);

    // The buffer itself as one frame, in both forms (frames up to 261 bytes, which records cut).
    static char16_t wide[4096];
    for (int sent : {0, 1}) {
        const int n = RenderMessageText(data, length, sent, wide, 4096);
        Check(n >= 0 && n <= 4096);
        const int m = RenderMessageText(data, length, sent, wide, 13);
        Check(m >= 0 && m <= 13);
    }
    // The buffer's first 64 bytes as a record whose fields are anything.
    if (size >= sizeof(RecordSlot)) {
        RecordSlot raw;
        std::memcpy(&raw, data, sizeof raw);
        RenderRecord(raw, raw.kind == kKindEvent);
    }
    return 0;
}
