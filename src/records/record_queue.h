// Fixed rings of 64-byte records: received frames, console events, samples.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "app/spin_lock.h"

namespace ostrel {

// One record as stored: 16-bit length (payload + 10), 32-bit stamp, 32-bit kind, 54 payload bytes.
#pragma pack(push, 1)
struct RecordSlot {
    std::uint16_t length;
    std::uint32_t stamp;
    std::uint32_t kind;
    std::uint8_t payload[54];
};
#pragma pack(pop)
static_assert(sizeof(RecordSlot) == 64, "RecordSlot must be 64 bytes");

constexpr int kRecordPayloadMax = 54;
constexpr int kRecordHeaderSize = 10;

enum RecordKind : std::uint32_t {
    kKindReceivedFrame = 1,
    kKindSentFrame = 2,
    kKindEvent = 4,
    kKindTofSamples = 0x11,
    kKindToaSamples = 0x12,
    kKindTofPosition = 0x21,
    kKindToaPosition = 0x22,
    kKindTofSamplesPosition = 0x31,
    kKindToaSamplesPosition = 0x32,
    kKindTruncatedFlag = 0x1000,
    kKindReceivedFragment = 0x1001,
    kKindSentFragment = 0x1002,
};

// The log list's name of a record kind ("接收报文", "日志", ...), chosen by the kind's low 16 bits;
// empty for a kind that has none.
std::u16string_view RecordKindName(std::uint32_t kind);

// Event record payload (kind 4): code and four values.
#pragma pack(push, 1)
struct EventPayload {
    std::int32_t code;
    std::int32_t value[4];
};
#pragma pack(pop)
static_assert(sizeof(EventPayload) == 20);

// A ring of RecordSlots. Writers serialise on a short lock; readers never lock. Each slot
// carries a sequence word (even = stable, odd = being written) and its data is kept in
// atomic words, so a reader running beside a writer gets either a consistent copy or a
// clear "being replaced" answer, never undefined behaviour.
class RecordQueue {
public:
    static constexpr std::uint32_t kTrafficCapacity = 262144;
    static constexpr std::uint32_t kEventCapacity = 16384;
    static constexpr std::uint32_t kSampleCapacity = 131072;

    explicit RecordQueue(std::uint32_t capacity);
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    bool hasStorage() const { return storage_ != nullptr; }
    std::uint32_t capacity() const { return capacity_; }

    // Records ever written (64-bit: never wraps in practice).
    std::uint64_t writeCount() const { return writeCount_.load(std::memory_order_acquire); }
    // Records currently held: min(writeCount, capacity).
    std::uint32_t heldCount() const;
    // Slot number of the oldest record held (0 until the ring first wraps).
    std::uint32_t oldestSlot() const;

    // Writes one record: kind, stamp and payload (cut to 54 bytes with 0x1000 added to kind).
    void Push(std::uint32_t kind, std::uint32_t stamp, const void* payload, int count);

    // Copies the record at display index i (0 = oldest held). False when there is none
    // (no storage, index out of range) or when the slot was being rewritten at that moment.
    bool ReadDisplay(std::int64_t index, RecordSlot& out) const;

    // Copies the record with absolute counter value c (0 = first ever written). False when it
    // is not written yet or has been overwritten (or is being overwritten) by then.
    bool ReadAbsolute(std::uint64_t counter, RecordSlot& out) const;

    // Log file writer's cursor (records of this queue already taken). Only the writer uses it.
    std::uint64_t fileCursor = 0;

private:
    std::uint32_t SlotOf(std::uint64_t counter) const {
        return static_cast<std::uint32_t>(mask_ != 0 ? (counter & mask_) : (counter % capacity_));
    }
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> word[8];
    };
    // Slot storage: capacity cells of 64 bytes, lazily committed memory.
    Cell* storage_ = nullptr;
    // Per-slot sequence: 2*(counter+1) when slot holds record `counter`, odd while written.
    std::atomic<std::uint64_t>* seq_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::uint64_t mask_ = 0;  // capacity - 1 when the capacity is a power of two, else 0
    std::size_t mappedBytes_ = 0;
    SpinLock lock_;
    std::atomic<std::uint64_t> writeCount_{0};
};

// Index-based read for the log list view: a copy of display index i, or false.
bool ReadRecord(const RecordQueue* queue, std::int64_t index, RecordSlot& out);

// Pushes into the document reached through g_logView; nothing while it is null.
void PushFrameRecord(const std::uint8_t* bytes, int count, std::uint32_t stamp);
void PushEvent(std::uint32_t stamp, std::int32_t code, std::int32_t v1 = 0, std::int32_t v2 = 0,
               std::int32_t v3 = 0, std::int32_t v4 = 0);

}  // namespace ostrel
