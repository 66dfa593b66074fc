/*
 * Completes a frame around its body, the checksum covering header and body alike.
 */
#include "protocol/wire.h"

namespace ostrel {

std::uint16_t FrameChecksum(const std::uint8_t* frame, int bodyLength) {
    std::uint32_t sum = 0;
    for (int i = 0; i < bodyLength + 4; ++i) sum += frame[i];
    // Wraps only near the maximum: 259 bytes of 255 give 66045, returned as 509.
    return static_cast<std::uint16_t>(sum);
}

int FinishFrame(std::uint8_t* frame, std::uint8_t type, std::uint8_t bodyLength) {
    frame[0] = kMagic0;
    frame[1] = kMagic1;
    frame[2] = type;
    frame[3] = bodyLength;
    // Comes after the header writes because the sum includes those four bytes.
    WriteU16(frame + 4 + bodyLength, FrameChecksum(frame, bodyLength));
    return bodyLength + kFrameOverhead;
}

}  // namespace ostrel
