/*
 * Keeps the newest 1 MiB of a byte stream in an anonymous mapping and reads it back in 16-byte
 * lines. Pushes and line reads share one spin lock, while the count of bytes ever pushed can also
 * be read without it. Ring positions derive from that count: its remainder by the capacity is the
 * next write offset.
 */
#include "records/data_list.h"

#include <sys/mman.h>

#include <cstring>

namespace ostrel {

CDataList::CDataList() {
    void* p = mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<std::uint8_t*>(p);
}

CDataList::~CDataList() {
    std::lock_guard<SpinLock> g(lock_);
    if (data_ != nullptr) munmap(data_, kCapacity);
    data_ = nullptr;
}

void CDataList::PushByte(std::uint8_t b) { PushBytes(&b, 1); }

void CDataList::PushBytes(const std::uint8_t* bytes, int count) {
    if (data_ == nullptr || bytes == nullptr || count <= 0) return;
    std::lock_guard<SpinLock> g(lock_);
    std::uint64_t t = total_.load(std::memory_order_relaxed);
    const std::uint8_t* src = bytes;
    std::size_t left = static_cast<std::size_t>(count);
    if (left > kCapacity) {  // only the newest capacity bytes can stay
        src += left - kCapacity;
        // Skipped bytes still advance the total, so offsets keep counting bytes ever pushed.
        t += left - kCapacity;
        left = kCapacity;
    }
    std::uint64_t pos = t % kCapacity;
    // With t at 1048574, five bytes split into two at the end of the ring and three at its start.
    std::size_t first = left < kCapacity - pos ? left : static_cast<std::size_t>(kCapacity - pos);
    std::memcpy(data_ + pos, src, first);
    if (first < left) std::memcpy(data_, src + first, left - first);
    total_.store(t + left, std::memory_order_release);
}

// Absolute offset (in bytes ever pushed) of display line 0. Until the ring wraps it is 0;
// afterwards line 0 is the oldest 16-byte line the writer has not begun to overwrite.
std::uint64_t CDataList::lineZeroStart(std::uint64_t total) const {
    if (total <= kCapacity) return 0;
    // Rounds the total up to a whole line, then steps back one capacity: 1048577 gives 1048592 -
    // 1048576 = 16, because the newest byte has already replaced the first byte of the line at 0.
    return ((total - 1) / kLineWidth + 1) * kLineWidth - kCapacity;
}

std::uint32_t CDataList::firstLine() const {
    return static_cast<std::uint32_t>(lineZeroStart(total()) % kCapacity);
}

std::uint32_t CDataList::lineCount() const {
    if (data_ == nullptr) return 0;
    std::uint64_t t = total();
    std::uint64_t held = t - lineZeroStart(t);
    return static_cast<std::uint32_t>((held + kLineWidth - 1) / kLineWidth);
}

int CDataList::Line(std::uint32_t r, std::uint8_t out[kLineWidth]) const {
    std::lock_guard<SpinLock> g(lock_);
    if (data_ == nullptr) return -1;
    std::uint64_t t = total_.load(std::memory_order_relaxed);
    std::uint64_t start = lineZeroStart(t) + static_cast<std::uint64_t>(r) * kLineWidth;
    if (start >= t || r >= kCapacity / kLineWidth) return -1;
    std::uint64_t left = t - start;
    int len = left < static_cast<std::uint64_t>(kLineWidth) ? static_cast<int>(left) : kLineWidth;
    for (int i = 0; i < len; ++i) {
        out[i] = data_[(start + static_cast<std::uint64_t>(i)) % kCapacity];
    }
    return len;
}

}  // namespace ostrel
