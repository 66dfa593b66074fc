/*
 * Checks the frame layout and the integer readers: four header bytes, the body, then a 16-bit sum
 * of all bytes before it, stored low byte first.
 */
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include "support/core_env.h"

namespace ostrel {
namespace {

TEST(WireTest, ChecksumOfAckHeaderAndBody) {
    std::uint8_t f[7] = {0, 0, 0, 0, 0x00, 0, 0};
    EXPECT_EQ(FinishFrame(f, kTypeAck, 1), 7);
    EXPECT_EQ(FrameChecksum(f, 1), 0x105);
    EXPECT_EQ(f[5], 0x05);
    EXPECT_EQ(f[6], 0x01);
}

TEST(WireTest, EmptyBodyFrameIsSixBytes) {
    std::uint8_t f[6];
    EXPECT_EQ(FinishFrame(f, 0x10, 0), 6);
    EXPECT_EQ(ReadU16(f + 4), 0x51 + 0x4D + 0x10);
}

TEST(WireTest, ChecksumWrapsAtSixteenBits) {
    std::vector<std::uint8_t> body(255, 0xFF);
    auto f = testing::MakeFrame(0xFF, body);
    // The sum 158 + 510 + 65025 is 65693, which wraps to 157. It sits at offset 259, after 4
    // header and 255 body bytes.
    EXPECT_EQ(ReadU16(f.data() + 259), static_cast<std::uint16_t>(0x51 + 0x4D + 0xFF + 0xFF + 255 * 0xFF));
}

TEST(WireTest, HeartbeatSequenceIsBigEndianOtherFieldsLittle) {
    const std::uint8_t b[2] = {0x01, 0x02};
    // The same two bytes give 1 * 256 + 2 here and 2 * 256 + 1 below.
    EXPECT_EQ(ReadU16BE(b), 258);
    EXPECT_EQ(ReadU16(b), 513);
}

TEST(WireTest, FieldReadersAreLittleEndianAndSigned) {
    std::uint8_t b[8] = {0xFE, 0xFF, 0x00, 0x80, 1, 2, 3, 4};
    EXPECT_EQ(ReadI16(b), -2);
    EXPECT_EQ(ReadU32(b), 0x8000FFFEu);
    EXPECT_EQ(ReadI32(b), static_cast<std::int32_t>(0x8000FFFEu));
    EXPECT_EQ(ReadU64(b), 0x040302018000FFFEull);
}

}  // namespace
}  // namespace ostrel
