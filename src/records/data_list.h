// Raw byte ring (1 MiB) read back as display lines of 16 bytes.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/spin_lock.h"

namespace ostrel {

class CDataList {
public:
    static constexpr std::uint32_t kCapacity = 0x100000;
    static constexpr int kLineWidth = 16;

    CDataList();
    virtual ~CDataList();
    CDataList(const CDataList&) = delete;
    CDataList& operator=(const CDataList&) = delete;

    void PushByte(std::uint8_t b);
    void PushBytes(const std::uint8_t* bytes, int count);

    // Bytes ever pushed (64-bit inside).
    std::uint64_t total() const { return total_.load(std::memory_order_acquire); }
    // Ring offset of the first byte of display line 0.
    std::uint32_t firstLine() const;
    // Display lines available: ceil(held / 16), at most 65536.
    std::uint32_t lineCount() const;

    // Copies display line r (line 0 = oldest line kept) into out (16 bytes); returns its
    // length (1..16), or -1 when there is no such line. Holds the list's lock only for the
    // 16-byte copy, so a reader never delays a receiving thread by more than that.
    int Line(std::uint32_t r, std::uint8_t out[kLineWidth]) const;

private:
    std::uint64_t lineZeroStart(std::uint64_t total) const;
    std::uint8_t* data_ = nullptr;
    mutable SpinLock lock_;
    std::atomic<std::uint64_t> total_{0};
};

}  // namespace ostrel
