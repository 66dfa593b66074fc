// Anchors and tags, with each tag's preallocated history rings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "app/spin_lock.h"
#include <string>

namespace ostrel {

using DeviceId = std::uint64_t;

// Upper-case hexadecimal without leading zeros ("%I64X").
std::string DeviceIdText(DeviceId id);

#pragma pack(push, 1)
struct SampleMeasurement {
    std::uint64_t anchor;
    double value;
    std::uint16_t quality;
};
// A tag's TOF or TOA measurements that share one sequence number.
struct SampleGroup {
    std::uint16_t sequence;
    std::uint32_t stamp;
    std::uint8_t count;
    SampleMeasurement measurements[8];
    std::uint16_t flags;  // bit 0: closed
};
// One reported tag position.
struct PositionEntry {
    std::uint16_t sequence;
    std::uint32_t stamp;
    double x, y, z;
    float azimuth;
};
#pragma pack(pop)
static_assert(sizeof(PositionEntry) == 34);

// Fixed ring of trivially copyable entries; the capacity is a power of two. Storage is reserved once at construction as
// lazily committed memory: untouched entries cost no resident memory. Writers hold `lock`
// (after the registry lock); readers hold the registry lock or `lock`.
template <typename T>
class TagRing {
public:
    explicit TagRing(std::uint32_t capacity);
    ~TagRing();
    TagRing(const TagRing&) = delete;
    TagRing& operator=(const TagRing&) = delete;

    std::uint32_t capacity() const { return capacity_; }
    bool hasStorage() const { return entries_ != nullptr; }
    // Entries ever written, and the absolute index of the oldest one retained.
    std::uint64_t writeCount() const { return writeCount_; }
    std::uint64_t firstRetained() const { return firstRetained_; }
    // Entry with absolute index i (caller checks firstRetained <= i < writeCount).
    const T& at(std::uint64_t i) const { return entries_[i & (capacity_ - 1)]; }
    T& at(std::uint64_t i) { return entries_[i & (capacity_ - 1)]; }
    // Newest entry, or null when empty.
    T* newest() { return writeCount_ == 0 || entries_ == nullptr ? nullptr : &at(writeCount_ - 1); }

    // Appends under the ring's own lock.
    void Append(const T& entry);
    // Releases storage (tag destruction), under the ring's lock.
    void Release();

    mutable SpinLock lock;

private:
    T* entries_ = nullptr;
    std::uint32_t capacity_;
    std::size_t bytes_ = 0;
    std::uint64_t writeCount_ = 0;
    std::uint64_t firstRetained_ = 0;
};

class QmDev {
public:
    QmDev(char kind, DeviceId id);
    virtual ~QmDev() = default;
    QmDev(const QmDev&) = delete;
    QmDev& operator=(const QmDev&) = delete;

    // Short text of the kind-specific fields (UTF-16).
    virtual std::u16string Describe() const { return {}; }

    // The name if not empty, else the id in hexadecimal.
    std::u16string DisplayName() const;
    // "{x:%.2f, y: %.2f, z: %.2f}"
    std::string PositionText() const;
    // Marks the device as heard with a frame's stamp.
    void TouchDevice(std::uint32_t stamp) {
        if (firstHeard == 0) firstHeard = stamp;
        lastHeard = stamp;
        online = 1;
    }

    char kind;
    DeviceId id;
    std::u16string name;
    double x = 0, y = 0, z = 0;
    std::uint32_t firstHeard = 0;
    std::uint32_t lastHeard = 0;
    std::int32_t online = 0;
};

class QmAnchor : public QmDev {
public:
    explicit QmAnchor(DeviceId id) : QmDev('A', id) {}
    std::u16string Describe() const override;

    // Sender address text (origin text of REG / HEARTBEATING), fixed storage: no allocation.
    void SetIpText(std::u16string_view text);
    std::u16string_view IpText() const { return std::u16string_view(ip, ipLength); }

    std::uint32_t mapid = 0xFFFFFFFFu;
    char16_t ip[40] = {};
    int ipLength = 0;
    std::uint16_t port = 0;
    std::uint32_t ipAddress = 0;  // network order: first dotted number in the lowest byte
    std::uint16_t heartbeatStatus = 0;
    std::uint32_t mode = 0;
    std::uint32_t rfchannel = 0;
    std::uint32_t anchorClass = 0;
    std::uint32_t ccp = 0;
    std::uint8_t type = 0;
};

class QmTag : public QmDev {
public:
    static constexpr std::uint32_t kSampleCapacity = 131072;
    static constexpr std::uint32_t kPositionCapacity = 65536;

    explicit QmTag(DeviceId id);
    ~QmTag() override;
    std::u16string Describe() const override;

    double speedX = 0, speedY = 0, speedZ = 0;
    std::uint16_t port = 0;
    std::uint32_t ipAddress = 0;  // network order
    std::uint32_t trackColour = 0;  // 0x00BBGGRR
    TagRing<SampleGroup> samples;
    TagRing<PositionEntry> positions;
    std::uint64_t trackStart = 0;  // written by the map on every paint
    int socketFd = -1;  // non-blocking UDP socket for commands to this tag
};

}  // namespace ostrel
