#include "protocol/wire.h"

namespace ostrel {

int ReceivedFieldsSize(std::uint8_t type) {
    // Offset of the last byte read for the type, plus one.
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

std::uint16_t FrameChecksum(const std::uint8_t* frame, int bodyLength) {
    std::uint32_t sum = 0;
    for (int i = 0; i < bodyLength + 4; ++i) sum += frame[i];
    return static_cast<std::uint16_t>(sum);
}

int FinishFrame(std::uint8_t* frame, std::uint8_t type, std::uint8_t bodyLength) {
    frame[0] = kMagic0;
    frame[1] = kMagic1;
    frame[2] = type;
    frame[3] = bodyLength;
    WriteU16(frame + 4 + bodyLength, FrameChecksum(frame, bodyLength));
    return bodyLength + kFrameOverhead;
}

}  // namespace ostrel
