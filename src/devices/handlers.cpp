/*
 * Applies the decoded fields of a frame to devices already in the registry, and drops data for
 * unknown ones. Apart from tag control, which finds an anchor by its address, the handlers look
 * devices up by id, mark them as heard and store the fields. TOF and TOA share one helper that
 * groups a tag's measurements by sequence number in its sample ring; positions go to a second ring
 * and also become the tag's current place.
 */
#include "devices/handlers.h"

#include <cstdlib>

#include "app/clock.h"
#include "app/text.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace ostrel {
namespace {

// Keeps the low 16 bits, so 0x1122334455667788 is looked up as 0x7788.
constexpr std::uint16_t Short(DeviceId id) { return static_cast<std::uint16_t>(id & 0xFFFFu); }

// Adds to the newest group when the sequence matches, otherwise closes that group and opens
// another. Only the newest group is compared, so a late sample of an earlier sequence starts a
// group of its own. The caller holds the registry lock, which lets the group be read here without
// the ring lock.
void AddMeasurement(QmTag& tag, DeviceId anchor, double value, std::int32_t quality, std::uint16_t sequence,
                    std::uint32_t stamp) {
    // Widening to 64 bits keeps abs defined for the lowest 32-bit value. The sign is dropped: -70
    // is stored as 70.
    auto q = static_cast<std::uint16_t>(static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(quality))));
    auto open = [&] {
        SampleGroup g{};
        g.sequence = sequence;
        if (anchor != 0) {
            g.stamp = stamp;
            g.measurements[0].anchor = anchor;
            g.measurements[0].value = value;
            g.measurements[0].quality = q;
            g.count = 1;
        }
        tag.samples.Append(g);
    };
    SampleGroup* g = tag.samples.newest();
    if (g == nullptr) {
        open();
        return;
    }
    if (g->sequence == sequence) {
        // A ninth measurement for the same sequence is dropped.
        if (g->count < 8) {
            std::lock_guard<SpinLock> lk(tag.samples.lock);
            SampleMeasurement& m = g->measurements[g->count];
            m.anchor = anchor;
            m.value = value;
            m.quality = q;
            ++g->count;
        }
        return;
    }
    std::uint16_t last = g->sequence;
    {
        // This scope ends before open(), because Append takes the same lock.
        std::lock_guard<SpinLock> lk(tag.samples.lock);
        g->flags |= 1;
    }
    open();
    // The cast wraps the sum, so 65535 followed by 0 is no gap, while 7 followed by 9, or by 6, is
    // reported.
    if (sequence != static_cast<std::uint16_t>(last + 1)) {
        PushEvent(ClockMs(), kEventSequenceGap, last, sequence, static_cast<std::int32_t>(static_cast<std::uint32_t>(tag.id)),
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(anchor)));
    }
}

}  // namespace

namespace {

// Dotted text of a network-order address into buf (at least 16 characters); its length.
int DottedIpv4Chars(std::uint32_t a, char16_t* buf) {
    BoundedText<char16_t> o(buf, 16);
    for (int k = 0; k < 4; ++k) {
        if (k) o.put('.');
        // The lowest byte comes first: 0x04030201 gives the numbers 1, 2, 3, 4 in that order.
        o.appendUInt((a >> (8 * k)) & 0xFF);
    }
    return o.size();
}

}  // namespace

std::u16string DottedIpv4Text(std::uint32_t a) {
    char16_t buf[16];
    const int n = DottedIpv4Chars(a, buf);
    return std::u16string(buf, static_cast<std::size_t>(n));
}

void HandleTof(DeviceRegistry& reg, DeviceId tagId, DeviceId anchorId, std::uint16_t rangeCm,
               std::uint16_t sequence, std::int32_t quality, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmTag* tag = reg.FindTagShort(Short(tagId));
    QmAnchor* anchor = reg.FindAnchorShort(Short(anchorId));
    // Both ends must be known; otherwise neither is marked as heard.
    if (tag == nullptr || anchor == nullptr) return;
    tag->TouchDevice(stamp);
    anchor->TouchDevice(stamp);
    // The registry's id is stored, since the frame's may carry higher bits. A rangeCm of 1234 is
    // stored as 12.34.
    AddMeasurement(*tag, anchor->id, rangeCm / 100.0, quality, sequence, stamp);
}

void HandleToa(DeviceRegistry& reg, DeviceId tagId, DeviceId anchorId, std::uint16_t sequence,
               std::int32_t quality, double toa, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmTag* tag = reg.FindTagShort(Short(tagId));
    QmAnchor* anchor = reg.FindAnchorShort(Short(anchorId));
    if (tag == nullptr || anchor == nullptr) return;
    tag->TouchDevice(stamp);
    anchor->TouchDevice(stamp);
    AddMeasurement(*tag, anchor->id, toa, quality, sequence, stamp);
}

void HandleSync(DeviceRegistry& reg, DeviceId masterId, DeviceId slaveId, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmAnchor* master = reg.FindAnchorShort(Short(masterId));
    QmAnchor* slave = reg.FindAnchorShort(Short(slaveId));
    // Each end is marked on its own, so one unknown anchor does not stop the other.
    if (slave != nullptr) slave->TouchDevice(stamp);
    if (master != nullptr) master->TouchDevice(stamp);
}

void HandleTagControl(DeviceRegistry& reg, DeviceId /*tagId*/, std::u16string_view origin, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    if (origin.empty()) return;  // no anchor's dotted address is empty
    char16_t text[16];
    // Walks the anchors in id order and stops at the first match, so of two with one address only
    // the lower id is marked.
    for (auto& [id, anchor] : reg.anchors()) {
        const int n = DottedIpv4Chars(anchor->ipAddress, text);
        if (std::u16string_view(text, static_cast<std::size_t>(n)) == origin) {
            anchor->TouchDevice(stamp);
            return;
        }
    }
}

void HandleReg(DeviceRegistry& reg, DeviceId anchorId, std::uint8_t mode, std::uint8_t type,
               std::uint16_t syncInterval, std::u16string_view origin, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmAnchor* a = reg.FindAnchorShort(Short(anchorId));
    if (a == nullptr) return;
    a->TouchDevice(stamp);
    // A zero mode or type leaves all three settings as they were.
    if (mode != 0 && type != 0) {
        a->mode = mode;
        a->type = type;
        a->ccp = syncInterval;
    }
    a->SetIpText(origin);
    a->ipAddress = ParseDottedIpv4(origin);
}

void HandlePosition(DeviceRegistry& reg, DeviceId id, float x, float y, float z, float azimuth,
                    std::uint16_t sequence, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmTag* tag = reg.FindTagShort(Short(id));
    if (tag == nullptr) return;
    tag->TouchDevice(stamp);
    PositionEntry e{};
    e.sequence = sequence;
    e.stamp = stamp;
    e.x = x;
    e.y = y;
    e.z = z;
    e.azimuth = azimuth;
    tag->positions.Append(e);
    tag->x = x;
    tag->y = y;
    tag->z = z;
}

void HandleAnchorInfo(DeviceRegistry& reg, DeviceId anchorId, std::uint8_t mode, std::uint8_t type,
                      std::uint16_t syncInterval, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmAnchor* a = reg.FindAnchorShort(Short(anchorId));
    if (a == nullptr) return;
    a->TouchDevice(stamp);
    // Stored without a zero test; the dispatcher calls this only when mode and type are both
    // non-zero.
    a->mode = mode;
    a->type = type;
    a->ccp = syncInterval;
}

void HandleHeartbeat(DeviceRegistry& reg, DeviceId anchorId, std::uint16_t /*sequence*/, std::uint16_t status,
                     std::u16string_view origin, std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmAnchor* a = reg.FindAnchorShort(Short(anchorId));
    if (a == nullptr) return;
    a->TouchDevice(stamp);
    a->SetIpText(origin);
    a->heartbeatStatus = status;
}

void HandleDiscovery(DeviceRegistry& reg, DeviceId anchorId, std::uint16_t port, std::uint32_t ip,
                     std::uint32_t stamp) {
    std::lock_guard<std::mutex> g(reg.lock());
    QmAnchor* a = reg.FindAnchorShort(Short(anchorId));
    if (a == nullptr) return;
    a->TouchDevice(stamp);
    // ip is stored unconverted, so it must already be in network order.
    a->port = port;
    a->ipAddress = ip;
}

}  // namespace ostrel

