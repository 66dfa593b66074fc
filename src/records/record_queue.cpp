/*
 * Implements a ring of fixed-size records that writers fill under a spin lock and readers copy
 * without taking it. A record is addressed by its absolute counter, and the ring reuses slots as
 * that counter grows. Each slot has a sequence number that is odd during a write and even
 * afterwards, so a reader checks it before and after copying and rejects a record that changed.
 * ReadDisplay maps an index from the oldest held record to a counter and retries when a writer
 * gets in the way. The free functions at the end route frames and events to the queues of the
 * current log view, if there is one.
 */
#include "records/record_queue.h"

#include <sys/mman.h>

#include "app/access_points.h"

namespace ostrel {

RecordQueue::RecordQueue(std::uint32_t capacity) : capacity_(capacity) {
    if (capacity == 0) return;
    // The test is zero just for powers of two: 8 & 7 is 0, but 6 & 5 is 4. For those, masking a
    // counter gives the same slot as taking the remainder.
    if ((capacity & (capacity - 1)) == 0) mask_ = capacity - 1;
    std::size_t cellBytes = static_cast<std::size_t>(capacity) * sizeof(Cell);
    std::size_t seqBytes = static_cast<std::size_t>(capacity) * sizeof(std::atomic<std::uint64_t>);
    mappedBytes_ = cellBytes + seqBytes;
    // Anonymous mappings are zero-filled and cost no resident memory until touched.
    void* p = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        mappedBytes_ = 0;
        return;  // null storage: users treat the queue as empty
    }
    storage_ = static_cast<Cell*>(p);
    // The sequence numbers follow the cells in the same mapping, so a single munmap releases both.
    // Their initial zero matches no record, because the smallest finished value is 2.
    seq_ = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(p) + cellBytes);
}

RecordQueue::~RecordQueue() {
    std::lock_guard<SpinLock> g(lock_);
    if (storage_ != nullptr) munmap(storage_, mappedBytes_);
    storage_ = nullptr;
    seq_ = nullptr;
}

std::uint32_t RecordQueue::heldCount() const {
    std::uint64_t wc = writeCount();
    return wc < capacity_ ? static_cast<std::uint32_t>(wc) : capacity_;
}

std::uint32_t RecordQueue::oldestSlot() const {
    std::uint64_t wc = writeCount();
    // Once the ring has wrapped, the next slot to be written holds the oldest record: with
    // capacity 8 and 10 writes, records 2 to 9 are held and record 2 sits in slot 2.
    return wc <= capacity_ ? 0u : static_cast<std::uint32_t>(wc % capacity_);
}

void RecordQueue::Push(std::uint32_t kind, std::uint32_t stamp, const void* payload, int count) {
    if (storage_ == nullptr) return;
    if (count < 0) count = 0;
    if (count > kRecordPayloadMax) {
        // An oversized payload is cut, not refused; the flag in kind is the sign of it, since
        // length then describes just the bytes kept.
        kind += kKindTruncatedFlag;
        count = kRecordPayloadMax;
    }
    // Build the record outside the lock; the lock only covers the slot copy.
    union {
        RecordSlot rec;
        std::uint64_t words[8];
    } u;
    // All eight words get stored, so clearing them first keeps leftover stack bytes out of the
    // unused payload.
    std::memset(&u, 0, sizeof(u));
    u.rec.length = static_cast<std::uint16_t>(count + kRecordHeaderSize);
    u.rec.stamp = stamp;
    u.rec.kind = kind;
    if (count > 0) std::memcpy(u.rec.payload, payload, static_cast<std::size_t>(count));

    std::lock_guard<SpinLock> g(lock_);
    std::uint64_t c = writeCount_.load(std::memory_order_relaxed);
    std::uint32_t slot = SlotOf(c);
    // The ring is far larger than the caches: ask for the slots a few writes ahead now, so
    // their lines are in cache by the time they are written.
    __builtin_prefetch(&storage_[SlotOf(c + 8)], 1, 0);
    // Odd sequence first; each word is a release store, so a reader that sees any new word
    // also sees the odd sequence on its re-check (free on x86, and modelled by TSan, unlike fences).
    seq_[slot].store(2 * c + 1, std::memory_order_relaxed);
    for (int i = 0; i < 8; ++i) storage_[slot].word[i].store(u.words[i], std::memory_order_release);
    // Record 5 leaves 11 in its slot while being written and 12 when complete. The count is raised
    // last, so a reader that sees the new count also finds the finished slot.
    seq_[slot].store(2 * c + 2, std::memory_order_release);
    writeCount_.store(c + 1, std::memory_order_release);
}

bool RecordQueue::ReadAbsolute(std::uint64_t counter, RecordSlot& out) const {
    if (storage_ == nullptr) return false;
    std::uint64_t wc = writeCount_.load(std::memory_order_acquire);
    // A counter exactly one capacity behind still passes, although the next push will replace it;
    // the sequence checks catch that case.
    if (counter >= wc || wc - counter > capacity_) return false;
    std::uint32_t slot = SlotOf(counter);
    std::uint64_t expect = 2 * counter + 2;
    if (seq_[slot].load(std::memory_order_acquire) != expect) return false;
    union {
        RecordSlot rec;
        std::uint64_t words[8];
    } u;
    for (int i = 0; i < 8; ++i) u.words[i] = storage_[slot].word[i].load(std::memory_order_acquire);
    // A changed sequence means the copied words may mix two records, so they are dropped before
    // out is touched.
    if (seq_[slot].load(std::memory_order_acquire) != expect) return false;
    std::memcpy(&out, &u.rec, sizeof(RecordSlot));
    return true;
}

bool RecordQueue::ReadDisplay(std::int64_t index, RecordSlot& out) const {
    if (storage_ == nullptr || index < 0 || index >= static_cast<std::int64_t>(capacity_)) return false;
    // The count is read afresh on each try, so after a wrap the same index moves on to a newer
    // record instead of chasing an overwritten one. After four failures the caller gets false.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint64_t wc = writeCount();
        std::uint64_t counter;
        if (wc <= capacity_) {
            if (static_cast<std::uint64_t>(index) >= wc) return false;
            counter = static_cast<std::uint64_t>(index);
        } else {
            // With capacity 8 and 10 writes, index 0 is record 2 and index 7 is record 9.
            counter = wc - capacity_ + static_cast<std::uint64_t>(index);
        }
        if (ReadAbsolute(counter, out)) return true;
    }
    return false;
}

bool ReadRecord(const RecordQueue* queue, std::int64_t index, RecordSlot& out) {
    return queue != nullptr && queue->ReadDisplay(index, out);
}

void PushFrameRecord(const std::uint8_t* bytes, int count, std::uint32_t stamp) {
    LogViewLink* view = g_logView.load(std::memory_order_acquire);
    // With no view or no traffic queue the frame is dropped without notice to the caller.
    if (view == nullptr || view->traffic == nullptr) return;
    view->traffic->Push(kKindReceivedFrame, stamp, bytes, count);
}

void PushEvent(std::uint32_t stamp, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3,
               std::int32_t v4) {
    LogViewLink* view = g_logView.load(std::memory_order_acquire);
    if (view == nullptr || view->events == nullptr) return;
    // The values keep their order, so v1 is value[0] when FormatEventText reads the payload.
    EventPayload e{code, {v1, v2, v3, v4}};
    view->events->Push(kKindEvent, stamp, &e, sizeof(e));
}

std::u16string_view RecordKindName(std::uint32_t kind) {
    // Just the low 16 bits select the name; bits above them do not affect it.
    switch (kind & 0xFFFFu) {
        case kKindReceivedFrame: return u"接收报文";
        case kKindSentFrame: return u"发送报文";
        case kKindEvent: return u"日志";
        case kKindTofSamples: return u"TOF采样";
        case kKindToaSamples: return u"TOA采样";
        case kKindTofPosition:
        case kKindToaPosition: return u"位置";
        case kKindTofSamplesPosition:
        case kKindToaSamplesPosition: return u"采样及位置";
        case kKindReceivedFragment: return u"收包片段";
        case kKindSentFragment: return u"发包片段";
        default: return {};
    }
}

}  // namespace ostrel
