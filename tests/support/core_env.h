// Test environment with the document's receive-side objects published through the access
// points: three record queues behind a log view link, the received/sent byte lists and a
// device registry. Everything is withdrawn again on destruction.
#pragma once
#include <memory>
#include <vector>

#include "app/access_points.h"
#include "devices/registry.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/record_queue.h"

namespace ostrel::testing {

// A copy of a field of a packed record: the assertion macros bind their arguments to
// references, which a misaligned packed field must not be bound to.
template <typename T>
constexpr T Val(T v) {
    return v;
}

class CoreEnv {
public:
    explicit CoreEnv(std::uint32_t trafficCapacity = RecordQueue::kTrafficCapacity,
                     std::uint32_t eventCapacity = RecordQueue::kEventCapacity)
        : traffic(trafficCapacity), events(eventCapacity), samples(RecordQueue::kSampleCapacity) {
        link.traffic = &traffic;
        link.events = &events;
        link.samples = &samples;
        g_logView.store(&link);
        g_rxDataList.store(&rx);
        g_txDataList.store(&tx);
        g_registry.store(&registry);
    }
    ~CoreEnv() {
        g_registry.store(nullptr);
        g_logView.store(nullptr);
        g_rxDataList.store(nullptr);
        g_txDataList.store(nullptr);
    }

    QmAnchor* AddAnchor(DeviceId id, double x = 0, double y = 0, double z = 0) {
        std::lock_guard<std::mutex> g(registry.lock());
        QmAnchor* a = registry.LookupAnchor(id, true);
        a->x = x;
        a->y = y;
        a->z = z;
        return a;
    }
    QmTag* AddTag(DeviceId id) {
        std::lock_guard<std::mutex> g(registry.lock());
        return registry.LookupTag(id, true);
    }

    // Events held, oldest first.
    std::vector<EventPayload> Events() const {
        std::vector<EventPayload> out;
        for (std::uint32_t i = 0; i < events.heldCount(); ++i) {
            RecordSlot s;
            if (!ReadRecord(&events, i, s)) continue;
            EventPayload e;
            std::memcpy(&e, s.payload, sizeof e);
            out.push_back(e);
        }
        return out;
    }

    RecordQueue traffic;
    RecordQueue events;
    RecordQueue samples;
    LogViewLink link;
    CDataList rx;
    CDataList tx;
    DeviceRegistry registry;
};

// Builds a frame of the given type from body bytes (the body starts at offset 4).
inline std::vector<std::uint8_t> MakeFrame(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> f(body.size() + kFrameOverhead);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    FinishFrame(f.data(), type, static_cast<std::uint8_t>(body.size()));
    return f;
}

// A body of n zero bytes with fields written by the caller at frame offsets (offset - 4).
class Body {
public:
    explicit Body(int n) : b_(static_cast<std::size_t>(n), 0) {}
    Body& u8(int off, std::uint8_t v) {
        b_[static_cast<std::size_t>(off - 4)] = v;
        return *this;
    }
    Body& u16(int off, std::uint16_t v) {
        WriteU16(&b_[static_cast<std::size_t>(off - 4)], v);
        return *this;
    }
    Body& i16(int off, std::int16_t v) { return u16(off, static_cast<std::uint16_t>(v)); }
    Body& u32(int off, std::uint32_t v) {
        WriteU32(&b_[static_cast<std::size_t>(off - 4)], v);
        return *this;
    }
    Body& u64(int off, std::uint64_t v) {
        WriteU64(&b_[static_cast<std::size_t>(off - 4)], v);
        return *this;
    }
    Body& f32(int off, float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(off, u);
    }
    Body& f64(int off, double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        return u64(off, u);
    }
    std::vector<std::uint8_t> frame(std::uint8_t type) const { return MakeFrame(type, b_); }

private:
    std::vector<std::uint8_t> b_;
};

// Common frames.
inline std::vector<std::uint8_t> TofFrame(std::uint16_t seq, std::uint64_t tag, std::uint64_t anchor,
                                          std::uint16_t rangeCm, std::uint16_t f = 3000, std::uint16_t c = 2000,
                                          std::uint16_t n = 200) {
    return Body(32).u16(4, seq).u64(6, tag).u64(14, anchor).u16(22, rangeCm).u16(26, f).u16(28, f).u16(30, f)
        .u16(32, c).u16(34, n).frame(kTypeTof);
}
inline std::vector<std::uint8_t> PosFloatFrame(std::uint16_t seq, std::uint64_t id, float x, float y, float z,
                                               float az = 0) {
    return Body(26).u16(4, seq).u64(6, id).f32(14, x).f32(18, y).f32(22, z).f32(26, az).frame(kTypePosFloat);
}
inline std::vector<std::uint8_t> HeartbeatFrame(std::uint16_t seq, std::uint64_t anchor, std::uint16_t status) {
    std::vector<std::uint8_t> f = Body(12).u64(6, anchor).u16(14, status).frame(kTypeHeartbeat);
    f[4] = static_cast<std::uint8_t>(seq >> 8);
    f[5] = static_cast<std::uint8_t>(seq);
    FinishFrame(f.data(), kTypeHeartbeat, 12);
    return f;
}

}  // namespace ostrel::testing
