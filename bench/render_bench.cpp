// Recording line rendering: RenderLogLine against snprintf + localtime_r per line with the
// same formats, over a mix of TOF, TOA and both POS forms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/clock.h"
#include "protocol/render.h"
#include "protocol/wire.h"
#include "records/record_queue.h"

namespace {

using namespace ostrel;

// Builds one frame in b. The body starts at offset 4, behind the bytes left for the header, so n
// is both the next write position and, less 4, the body length. A Writer serves for one frame,
// because n is never set back. With 6 bytes of framing the body may take at most 58 of the 64
// bytes; the longest one made here, TOA, takes 38.
struct Writer {
    std::uint8_t b[64];
    int n = 4;
    void u8(unsigned v) { b[n++] = static_cast<std::uint8_t>(v); }
    void u16(unsigned v) {
        WriteU16(b + n, static_cast<std::uint16_t>(v));
        n += 2;
    }
    void u64(std::uint64_t v) {
        WriteU64(b + n, v);
        n += 8;
    }
    // Passes on the bit pattern of the float. A plain conversion to an integer would drop the
    // fraction, and memcpy reads the bits without breaking the aliasing rules.
    void f32(float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        WriteU32(b + n, u);
        n += 4;
    }
    void f64(double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        WriteU64(b + n, u);
        n += 8;
    }
    // Call this last: the body length comes from n, so a field added afterwards would lie outside
    // the finished frame. The result is the size to hand to Push.
    int finish(std::uint8_t type) { return FinishFrame(b, type, static_cast<std::uint8_t>(n - 4)); }
};

// 1000 records as a receiving session makes them: per round four TOF or TOA frames and one
// position, 20 ms apart.
std::vector<RecordSlot> MakeRecords() {
    // The capacity must be at least the 1000 records pushed, or the ring would overwrite the first
    // ones before they are read back below.
    RecordQueue q(1024);
    std::uint32_t stamp = 123456;
    for (int i = 0; i < 1000; ++i) {
        Writer w;
        std::uint8_t type;
        // Five records share a sequence number, as one round: i = 5 to 9 all get 1.
        const unsigned seq = static_cast<unsigned>(i / 5);
        const std::uint64_t tag = 0x1000 + static_cast<std::uint64_t>(i % 3);
        const std::uint64_t anchor = 0x2000 + static_cast<std::uint64_t>(i % 4);
        // Out of ten records, 4 is a float position and 9 an integer one; of the rest, 0, 2, 6 and
        // 8 are TOF and 1, 3, 5 and 7 are TOA. Over 1000 records that makes 400 TOF, 400 TOA and
        // 100 of each position form.
        switch (i % 10) {
            case 4:  // position, float form
                type = kTypePosFloat;
                w.u16(seq);
                w.u64(tag);
                w.f32(1.25f + static_cast<float>(i) * 0.01f);
                w.f32(-3.5f + static_cast<float>(i) * 0.003f);
                w.f32(0.8f);
                w.f32(1.5707f);
                break;
            case 9:  // position, integer form
                type = kTypePosInt;
                w.u16(seq);
                w.u16(static_cast<unsigned>(tag));
                w.u16(static_cast<unsigned>(125 + i));
                // Starts out negative to cover the sign. For i = 9 the value is -341, stored as
                // 65195 in 16 bits, and ReadI16 turns it back into -341. From i = 359 on it is
                // positive.
                w.u16(static_cast<unsigned>(-350 + i));
                w.u16(80);
                w.u16(15707);
                break;
            default:
                if (i % 2 == 0) {
                    type = kTypeTof;
                    w.u16(seq);
                    w.u64(tag);
                    w.u64(anchor);
                    w.u16(static_cast<unsigned>(300 + i % 700));
                    // Fills offsets 24 and 25, so that the five values after it start at offset
                    // 26. The line formatted by BaselineLine uses nothing behind the range at
                    // offset 22.
                    w.u16(0);
                    for (int k = 0; k < 5; ++k) w.u16(static_cast<unsigned>(1000 + 37 * k + i));
                } else {
                    type = kTypeToa;
                    w.u16(seq);
                    w.u64(tag);
                    w.u64(anchor);
                    w.f64(12345.678901234 + i * 0.0137);
                    // These two bytes land at offsets 30 and 31, directly after the 8-byte double
                    // at 22, where BaselineLine reads soskey and vbat.
                    w.u8(0);
                    w.u8(87);
                    for (int k = 0; k < 5; ++k) w.u16(static_cast<unsigned>(1000 + 37 * k + i));
                }
                break;
        }
        const int size = w.finish(type);
        q.Push(kKindReceivedFrame, stamp, w.b, size);
        stamp += 4;
    }
    std::vector<RecordSlot> out(1000);
    // Absolute indices count from the first push, so index i is the record made in round i of the
    // loop above.
    for (int i = 0; i < 1000; ++i) q.ReadAbsolute(static_cast<std::uint64_t>(i), out[static_cast<std::size_t>(i)]);
    return out;
}

// Built on the first call and then shared, so the benchmarks format identical input. They call
// this ahead of their timed loops, which keeps the building out of the results.
const std::vector<RecordSlot>& Records() {
    static const std::vector<RecordSlot> records = MakeRecords();
    return records;
}

// The straightforward way: localtime_r and snprintf for every line.
int BaselineLine(const RecordSlot& r, char* out, std::int64_t originEpochMs) {
    // The caller's buffer must hold kLogLineMax bytes. The stamp counts milliseconds from
    // originEpochMs: an origin of 1000000000000 and a stamp of 123456 give second 1000000123 and
    // the fraction .456.
    const std::uint8_t* f = r.payload;
    const std::int64_t ms = originEpochMs + r.stamp;
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // snprintf returns the length of the full text even when it cuts it short, so n is the true
    // end of the text only as long as the line fits into kLogLineMax.
    int n = std::snprintf(out, kLogLineMax, "%02d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    const int room = kLogLineMax - n;
    switch (f[2]) {
        case kTypeTof:
            n += std::snprintf(out + n, static_cast<std::size_t>(room),
                               " TOF{sequence: %d, tagid: %" PRIX64 ", anchorid: %" PRIX64 ", range: %d cm}\r\n",
                               ReadU16(f + 4), ReadU64(f + 6), ReadU64(f + 14), ReadU16(f + 22));
            break;
        case kTypeToa:
            n += std::snprintf(out + n, static_cast<std::size_t>(room),
                               " TOA{sequence: %d, tagid: %" PRIX64 ", anchorid: %" PRIX64
                               ", toa: %.15f, soskey: %d, vbat: %d}\r\n",
                               ReadU16(f + 4), ReadU64(f + 6), ReadU64(f + 14), ReadF64(f + 22), f[30], f[31]);
            break;
        case kTypePosInt:
            // The short tag is padded to four lower-case hex digits, while the other forms print
            // the 64-bit id in upper case without padding. Coordinates are read as signed values.
            n += std::snprintf(out + n, static_cast<std::size_t>(room),
                               " POS{seq: %d, id: %.4x, x: %d, y: %d, z: %d, a: %d}\r\n", ReadU16(f + 4),
                               ReadU16(f + 6), ReadI16(f + 8), ReadI16(f + 10), ReadI16(f + 12), ReadI16(f + 14));
            break;
        case kTypePosFloat:
            n += std::snprintf(out + n, static_cast<std::size_t>(room),
                               " POS{sequence: %d, id: %" PRIX64 ", x: %.2f, y: %.2f, z: %.2f, azimuth: %.2f}\r\n",
                               ReadU16(f + 4), ReadU64(f + 6), static_cast<double>(ReadF32(f + 14)),
                               static_cast<double>(ReadF32(f + 18)), static_cast<double>(ReadF32(f + 22)),
                               static_cast<double>(ReadF32(f + 26)));
            break;
        default:
            // Reports an empty line for other types, although the time is already in out; callers
            // must go by the returned length.
            return 0;
    }
    return n;
}

// Needs the system clock, because localtime_r expects time since the epoch, which a steady clock
// does not give.
std::int64_t NowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One iteration is one line: the Time column is the time per line.
void SetPerLine(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void BM_RenderLogLine(benchmark::State& state) {
    const auto& records = Records();
    char out[kLogLineMax];
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Using the returned length and the buffer keeps the compiler from dropping the call as
        // dead code.
        bytes += static_cast<std::size_t>(RenderLogLine(&records[i], out));
        benchmark::DoNotOptimize(out);
        // Wraps by comparison, which spares the timed loop a division. The average covers the
        // whole mix only after many turns of the 1000 records.
        if (++i == records.size()) i = 0;
    }
    benchmark::DoNotOptimize(bytes);
    SetPerLine(state);
}
BENCHMARK(BM_RenderLogLine);

void BM_SnprintfLocaltimeBaseline(benchmark::State& state) {
    const auto& records = Records();
    // Taken once before the loop, so the baseline is not charged for reading the clock.
    const std::int64_t origin = NowEpochMs();
    char out[kLogLineMax];
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes += static_cast<std::size_t>(BaselineLine(records[i], out, origin));
        benchmark::DoNotOptimize(out);
        if (++i == records.size()) i = 0;
    }
    benchmark::DoNotOptimize(bytes);
    SetPerLine(state);
}
BENCHMARK(BM_SnprintfLocaltimeBaseline);

// Both ways in alternation within one benchmark, so that the ratio comes from one run.
void BM_SpeedRatio(benchmark::State& state) {
    const auto& records = Records();
    const std::int64_t origin = NowEpochMs();
    char out[kLogLineMax];
    double fastNs = 0;
    double baseNs = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        // Each pass formats all records between two clock readings, which spreads the cost of a
        // reading over 1000 lines. Running the passes back to back lets slow changes in machine
        // speed affect both about equally.
        auto t0 = std::chrono::steady_clock::now();
        for (const RecordSlot& r : records) {
            benchmark::DoNotOptimize(RenderLogLine(&r, out));
            benchmark::ClobberMemory();
        }
        auto t1 = std::chrono::steady_clock::now();
        for (const RecordSlot& r : records) {
            benchmark::DoNotOptimize(BaselineLine(r, out, origin));
            benchmark::ClobberMemory();
        }
        auto t2 = std::chrono::steady_clock::now();
        fastNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        baseNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // Counted once per iteration, since both passes handle the same records. With 100000 ns
        // and 600000 ns for 1000 lines, the counters show 100, 600 and a speedup of 6.
        lines += records.size();
    }
    if (lines > 0 && fastNs > 0) {
        state.counters["render_ns_per_line"] = fastNs / static_cast<double>(lines);
        state.counters["baseline_ns_per_line"] = baseNs / static_cast<double>(lines);
        state.counters["speedup"] = baseNs / fastNs;
    }
}
// The reported time covers both passes, 2000 lines in all, so the per-line figures must be taken
// from the counters.
BENCHMARK(BM_SpeedRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
