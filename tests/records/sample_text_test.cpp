/*
 * Pins the exact text made from a sample record. Sample lays out a payload by hand, Text formats
 * it, and the tests compare the result with a literal. The low byte of the kind selects which
 * parts appear and is itself printed as the first character; its upper half is printed as a number
 * after the tag.
 */
#include "records/sample_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/text.h"
#include "protocol/wire.h"
#include "support/comma_locale.h"

namespace ostrel {
namespace {

RecordSlot Sample(std::uint32_t kind, std::uint16_t tag, std::vector<std::pair<std::uint16_t, double>> m,
                  float x = 0, float y = 0, float z = 0) {
    RecordSlot r{};
    r.kind = kind;
    r.length = 64;
    WriteU16(r.payload, tag);
    // Entries take ten bytes from offset 2, a two-byte id and an eight-byte double, so four end at
    // 42, where the position starts; a fifth would be overwritten by it.
    for (std::size_t k = 0; k < m.size(); ++k) {
        WriteU16(r.payload + 2 + 10 * k, m[k].first);
        std::memcpy(r.payload + 4 + 10 * k, &m[k].second, 8);
    }
    std::memcpy(r.payload + 42, &x, 4);
    std::memcpy(r.payload + 46, &y, 4);
    std::memcpy(r.payload + 50, &z, 4);
    return r;
}

std::u16string Text(const RecordSlot& r, int cap = 256) {
    char16_t buf[256];
    int n = FormatSampleText(r, buf, cap);
    return std::u16string(buf, static_cast<std::size_t>(n));
}

TEST(SampleTextTest, SamplesAndPosition) {
    auto r = Sample(0x00070031, 0x1A2B, {{0x101, 1.5}, {0x102, 2.25}}, 1, 2, 3);
    EXPECT_EQ(Text(r), u"1:1A2B,7,{101:1.50,102:2.25},{1.00,2.00,3.00}");
}

TEST(SampleTextTest, SamplesOnlyStartWithTheKindCharacter) {
    auto r = Sample(0x00070011, 0x1A2B, {{0x101, 1.5}, {0x102, 2.25}});
    EXPECT_EQ(Text(r), std::u16string(1, u'\x11') + u":1A2B,7,{101:1.50,102:2.25}");
}

TEST(SampleTextTest, ToaUsesFifteenDigits) {
    auto r = Sample(0x12, 0x2B01, {{0x1A01, 0.5}});
    EXPECT_EQ(Text(r), std::u16string(1, u'\x12') + u":2B01,0,{1A01:0.500000000000000}");
}

TEST(SampleTextTest, ListEndsAtAnchorZeroAndEmptyListCloses) {
    // The zero id ends the list, so the entry with 0x6 behind it must not show up.
    auto r = Sample(0x31, 0x1, {{0x5, 1.0}, {0, 9.0}, {0x6, 2.0}}, 0.5f, 0.25f, 0);
    EXPECT_EQ(Text(r), u"1:1,0,{5:1.00},{0.50,0.25,0.00}");
    auto empty = Sample(0x11, 0x1, {});
    EXPECT_EQ(Text(empty), std::u16string(1, u'\x11') + u":1,0,}");
}

TEST(SampleTextTest, PositionOnlyKindKeepsTheOpeningBrace) {
    // 0x20 is the space character, so the expected text starts with a blank.
    auto r = Sample(0x20, 0xA, {}, 1, 2, 3);
    EXPECT_EQ(Text(r), u" :A,0,{{1.00,2.00,3.00}");
}

TEST(SampleTextTest, CommaLocaleDoesNotChangeNumbers) {
    const testing::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no German or French locale available";
    auto r = Sample(0x00070031, 0x1A2B, {{0x101, 1.5}, {0x102, 2.25}}, 1, 2, 3);
    EXPECT_EQ(Text(r), u"1:1A2B,7,{101:1.50,102:2.25},{1.00,2.00,3.00}");
}

TEST(SampleTextTest, OtherKindsHaveNoTextAndOutputIsCut) {
    EXPECT_EQ(Text(Sample(0x21, 1, {})), u"");
    EXPECT_EQ(Text(Sample(0x04, 1, {})), u"");
    auto r = Sample(0x31, 0x1A2B, {{0x101, 1.5}}, 1, 2, 3);
    // A cap of 6 yields six characters, so none is kept back for a terminator.
    EXPECT_EQ(Text(r, 6), u"1:1A2B");
}

}  // namespace
}  // namespace ostrel
