// Frame layout: "QM" magic, type, body length L, L body bytes, 16-bit checksum (L + 6 bytes).
#pragma once
#include <cstdint>
#include <cstring>

namespace ostrel {

constexpr std::uint8_t kMagic0 = 0x51;  // 'Q'
constexpr std::uint8_t kMagic1 = 0x4D;  // 'M'
constexpr int kFrameOverhead = 6;
constexpr int kFrameMin = 6;
constexpr int kFrameMax = 261;

enum FrameType : std::uint8_t {
    kTypeTof = 0x10,
    kTypeToa = 0x11,
    kTypeSos = 0x12,
    kTypeSync = 0x13,
    kTypeTagControl = 0x1C,  // received: TAGCONTROLRSP; request form TAGCONTROL
    kTypeReg = 0x20,
    kTypePosInt = 0x40,
    kTypeImu = 0x41,
    kTypeAposReq = 0x42,
    kTypeAposRsp = 0x43,
    kTypeWsd = 0x47,
    kTypeSetTrack = 0x48,
    kTypeQueryInfo = 0x50,  // received: QiRSP; request form QUERYINFO
    kTypeAck = 0x66,
    kTypePosFloat = 0x70,
    kTypeRunParam = 0x72,
    kTypeHeartbeat = 0xA0,
    kTypeDiscovery = 0xA1,  // received: DISCOVERYRSP; request form DISCOVERY
    kTypeReset = 0xB0,
    kTypeUpdate = 0xB1,
    kTypeDefault = 0xB2,
};

// Bytes from the frame's first byte through the last field that a received frame of this
// type is decoded from (the header and body must hold them: 4 + L >= this); 0 for types whose
// fields are not read on receipt.
constexpr int ReceivedFieldsSize(std::uint8_t type) {
    switch (type) {
        case kTypeTof: return 36;
        case kTypeToa: return 42;
        case kTypeSos: return 23;
        case kTypeSync: return 39;
        case kTypeTagControl: return 13;
        case kTypeReg: return 16;
        case kTypePosInt: return 16;
        case kTypeImu: return 10;
        case kTypeQueryInfo: return 16;
        case kTypeAck: return 5;
        case kTypePosFloat: return 30;
        case kTypeHeartbeat: return 16;
        case kTypeDiscovery: return 18;
        case kTypeReset:
        case kTypeUpdate:
        case kTypeDefault: return 13;
        default: return 0;
    }
}

// Sum modulo 65536 of the bytes at offsets 0 .. 3 + L.
std::uint16_t FrameChecksum(const std::uint8_t* frame, int bodyLength);
// Writes magic, type and length at 0..3 and the checksum at 4 + L; the body must be in place.
// Returns the frame size L + 6.
int FinishFrame(std::uint8_t* frame, std::uint8_t type, std::uint8_t bodyLength);

// Little-endian field readers; callers guarantee the bytes exist.
inline std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint16_t ReadU16BE(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::int16_t ReadI16(const std::uint8_t* p) { return static_cast<std::int16_t>(ReadU16(p)); }
inline std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t ReadI32(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadU32(p)); }
inline std::uint64_t ReadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadU32(p)) | (static_cast<std::uint64_t>(ReadU32(p + 4)) << 32);
}
inline float ReadF32(const std::uint8_t* p) {
    std::uint32_t u = ReadU32(p);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline double ReadF64(const std::uint8_t* p) {
    std::uint64_t u = ReadU64(p);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}
inline void WriteU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteI16(std::uint8_t* p, std::int16_t v) { WriteU16(p, static_cast<std::uint16_t>(v)); }
inline void WriteU32(std::uint8_t* p, std::uint32_t v) {
    WriteU16(p, static_cast<std::uint16_t>(v));
    WriteU16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void WriteU64(std::uint8_t* p, std::uint64_t v) {
    WriteU32(p, static_cast<std::uint32_t>(v));
    WriteU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace ostrel
