#include "protocol/dispatcher.h"

#include <cmath>
#include <string_view>

#include "app/access_points.h"
#include "devices/handlers.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace ostrel {

std::int32_t SignalQuality(std::uint16_t f1, std::uint16_t f2, std::uint16_t f3, std::uint16_t c,
                           std::uint16_t n) {
    if (n == 0 || c == 0) return 0;
    double amp = static_cast<double>(f1) * f1 + static_cast<double>(f2) * f2 + static_cast<double>(f3) * f3;
    if (amp == 0.0) return 0;
    // P_rx = 10·log10(C·131072 / N²) − 121.74f and P_fp = 10·log10(amp / N²) − 121.74; their
    // difference needs one logarithm (N² cancels). The two constants differ by about 2.1e-6,
    // far above the rounding of the quotient, so truncation gives the same integer.
    constexpr double kRxConstant = static_cast<double>(121.74f);
    constexpr double kFpConstant = 121.74;
    double q = 10.0 * std::log10(static_cast<double>(c) * 131072.0 / amp) - kRxConstant + kFpConstant;
    if (!std::isfinite(q) || q > 2147483647.0 || q < -2147483648.0) return 0;
    return static_cast<std::int32_t>(q);
}

namespace {

// A remainder this short that is not a whole frame is dropped silently.
constexpr std::int32_t kShortestCut = 8;

// Routes one whole frame of n bytes (n >= 6, n == L + 6).
void Route(const std::uint8_t* f, int n, std::uint32_t stamp) {
    const std::uint8_t type = f[2];
    const int need = ReceivedFieldsSize(type);
    switch (type) {
        case kTypeSos:
        case kTypeImu:
        case kTypeWsd:
        case kTypeAck:
        case kTypeReset:
        case kTypeUpdate:
        case kTypeDefault:
            return;  // recorded only
        case kTypeTof:
        case kTypeToa:
        case kTypeSync:
        case kTypeTagControl:
        case kTypeReg:
        case kTypePosInt:
        case kTypeQueryInfo:
        case kTypePosFloat:
        case kTypeHeartbeat:
        case kTypeDiscovery:
            break;
        default:
            PushEvent(stamp, kEventFrameTypeUnknown, type, 0, 0, 0);
            return;
    }
    // A frame whose length byte does not cover its type's fields is kept as recorded but not
    // routed: its missing fields would otherwise be taken from the checksum or invented.
    if (n - 2 < need) return;
    DeviceRegistry* reg = g_registry.load(std::memory_order_acquire);
    if (reg == nullptr) return;
    const std::u16string_view origin;  // no transport reports the sender
    switch (type) {
        case kTypeTof:
            HandleTof(*reg, ReadU64(f + 6), ReadU64(f + 14), ReadU16(f + 22), ReadU16(f + 4),
                      SignalQuality(ReadU16(f + 26), ReadU16(f + 28), ReadU16(f + 30), ReadU16(f + 32),
                                    ReadU16(f + 34)),
                      stamp);
            break;
        case kTypeToa:
            HandleToa(*reg, ReadU64(f + 6), ReadU64(f + 14), ReadU16(f + 4),
                      SignalQuality(ReadU16(f + 32), ReadU16(f + 34), ReadU16(f + 36), ReadU16(f + 38),
                                    ReadU16(f + 40)),
                      ReadF64(f + 22), stamp);
            break;
        case kTypeSync:
            HandleSync(*reg, ReadU64(f + 14), ReadU64(f + 6), stamp);
            break;
        case kTypeTagControl:
            if (f[12] == 0) HandleTagControl(*reg, ReadU64(f + 4), origin, stamp);
            break;
        case kTypeReg:
            HandleReg(*reg, ReadU64(f + 4), f[12], f[13], ReadU16(f + 14), origin, stamp);
            break;
        case kTypePosInt:
            HandlePosition(*reg, ReadU16(f + 6), static_cast<float>(ReadI16(f + 8) / 100.0),
                           static_cast<float>(ReadI16(f + 10) / 100.0), static_cast<float>(ReadI16(f + 12) / 100.0),
                           static_cast<float>(ReadI16(f + 14) / 10000.0), ReadU16(f + 4), stamp);
            break;
        case kTypeQueryInfo:
            if (f[12] != 0 && f[13] != 0) HandleAnchorInfo(*reg, ReadU64(f + 4), f[12], f[13], ReadU16(f + 14), stamp);
            break;
        case kTypePosFloat:
            HandlePosition(*reg, ReadU64(f + 6), ReadF32(f + 14), ReadF32(f + 18), ReadF32(f + 22), ReadF32(f + 26),
                           ReadU16(f + 4), stamp);
            break;
        case kTypeHeartbeat:
            HandleHeartbeat(*reg, ReadU64(f + 6), ReadU16BE(f + 4), ReadU16(f + 14), origin, stamp);
            break;
        case kTypeDiscovery:
            HandleDiscovery(*reg, ReadU64(f + 4), ReadU16(f + 12), ReadU32(f + 14), stamp);
            break;
        default:
            break;
    }
}

}  // namespace

void DispatchFrames(const std::uint8_t* bytes, std::int32_t length, std::uint32_t stamp) {
    if (bytes == nullptr) return;
    const std::uint8_t* p = bytes;
    std::int32_t remaining = length;
    // Fewer than 8 bytes left end the buffer, except a whole frame of 6 or 7 bytes (an empty or
    // one-byte body, such as a lone ACK), which is kept like any other frame.
    while (remaining >= kFrameMin && p[0] == kMagic0 && p[1] == kMagic1) {
        const std::int32_t n = p[3] + kFrameOverhead;
        CDataList* rx = g_rxDataList.load(std::memory_order_acquire);
        if (n > remaining) {
            if (remaining < kShortestCut) return;  // dropped without record or event
            if (rx != nullptr) rx->PushBytes(p, remaining);
            PushFrameRecord(p, remaining, stamp);
            PushEvent(stamp, kEventFrameLengthError, p[3], remaining - 6, 0, 0);
            return;
        }
        if (rx != nullptr) rx->PushBytes(p, n);
        PushFrameRecord(p, n, stamp);
        Route(p, n, stamp);
        p += n;
        remaining -= n;
    }
}

}  // namespace ostrel
