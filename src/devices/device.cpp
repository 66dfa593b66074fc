/*
 * Holds the storage and the text forms of devices, anchors and tags. A tag owns a UDP socket,
 * which SendToTag uses, and two rings of mapped memory for its samples and positions. Appending to
 * a ring and releasing it take the ring's own lock, so an entry is not written into memory being
 * unmapped. The text methods format into fixed stack buffers, and output that does not fit is cut.
 */
#include "devices/device.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <type_traits>

#include "app/text.h"

namespace ostrel {

std::string DeviceIdText(DeviceId id) {
    char buf[24];
    BoundedText<char> o(buf, sizeof buf);
    o.appendHex(id, 1, true);
    return std::string(buf, static_cast<std::size_t>(o.size()));
}

template <typename T>
TagRing<T>::TagRing(std::uint32_t capacity) : capacity_(capacity) {
    static_assert(std::is_trivially_copyable_v<T>);
    // Append finds its slot with a mask, which works only for a power of two.
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) return;  // no storage: never written
    bytes_ = static_cast<std::size_t>(capacity) * sizeof(T);
    // Anonymous pages read as zero and take up memory when first touched, so a large ring that is
    // hardly used stays cheap.
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) entries_ = static_cast<T*>(p);
}

template <typename T>
TagRing<T>::~TagRing() {
    Release();
}

template <typename T>
void TagRing<T>::Append(const T& entry) {
    std::lock_guard<SpinLock> g(lock);
    if (entries_ == nullptr) return;
    // The count keeps growing and the mask wraps it: with capacity 8, the ninth entry (count 8)
    // lands in slot 0, and firstRetained_ then moves to 1.
    entries_[writeCount_ & (capacity_ - 1)] = entry;
    ++writeCount_;
    if (writeCount_ > capacity_) ++firstRetained_;
}

template <typename T>
void TagRing<T>::Release() {
    std::lock_guard<SpinLock> g(lock);
    writeCount_ = 0;
    firstRetained_ = 0;
    // The null test and the reset below make a second call harmless; ~QmTag releases the rings,
    // and their own destructors do it again.
    if (entries_ != nullptr) munmap(entries_, bytes_);
    entries_ = nullptr;
}

// The member definitions live in this source file, so other files can link only the instantiations
// made here.
template class TagRing<SampleGroup>;
template class TagRing<PositionEntry>;

QmDev::QmDev(char k, DeviceId i) : kind(k), id(i), name(AsciiToUtf16(DeviceIdText(i))) {}

std::u16string QmDev::DisplayName() const {
    if (!name.empty()) return name;
    return AsciiToUtf16(DeviceIdText(id));
}

std::string QmDev::PositionText() const {
    char buf[256];
    BoundedText<char> o(buf, sizeof buf);
    o.append("{x:");
    o.appendFixed(x, 2);
    o.append(", y: ");
    o.appendFixed(y, 2);
    o.append(", z: ");
    o.appendFixed(z, 2);
    o.append("}");
    return std::string(buf, static_cast<std::size_t>(o.size()));
}

void QmAnchor::SetIpText(std::u16string_view text) {
    // Keeps at most 39 characters, which leaves index 39 for the terminator; ipLength does not
    // count it.
    std::size_t n = text.size() < 39 ? text.size() : 39;
    for (std::size_t i = 0; i < n; ++i) ip[i] = text[i];
    ip[n] = 0;
    ipLength = static_cast<int>(n);
}

std::u16string QmAnchor::Describe() const {
    char16_t buf[256];
    BoundedText<char16_t> o(buf, 256);
    o.append(u"{ip: ");
    o.append(IpText());
    o.append(u", port: ");
    o.appendUInt(port);
    o.append(u", mode: ");
    o.appendUInt(mode);
    o.append(u", rfchannel: ");
    o.appendUInt(rfchannel);
    o.append(u", class: ");
    o.appendUInt(anchorClass);
    o.append(u", ccp: ");
    o.appendUInt(ccp);
    o.append(u", mapid: ");
    o.appendHex(mapid, 1, true);
    o.append(u"}");
    return std::u16string(buf, static_cast<std::size_t>(o.size()));
}

QmTag::QmTag(DeviceId i) : QmDev('T', i), samples(kSampleCapacity), positions(kPositionCapacity) {
    // A failed call leaves -1 here; the tag is still usable, and SendToTag answers kNoSocket for
    // it.
    socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
}

QmTag::~QmTag() {
    if (socketFd >= 0) close(socketFd);
    socketFd = -1;
    samples.Release();
    positions.Release();
}

std::u16string QmTag::Describe() const {
    char16_t buf[256];
    BoundedText<char16_t> o(buf, 256);
    o.append(u"{speed:{");
    o.appendFixed(speedX, 3);
    o.append(u",");
    o.appendFixed(speedY, 3);
    o.append(u",");
    o.appendFixed(speedZ, 3);
    o.append(u"}}");
    return std::u16string(buf, static_cast<std::size_t>(o.size()));
}

}  // namespace ostrel
