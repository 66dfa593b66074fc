/*
 * Exercises a byte ring that is read back as lines of up to 16 bytes. PushCounting fills a list
 * with values that follow from stream position, so a line's first byte shows which part of the
 * stream it came from. The cases run from empty through exactly full to overwritten several times.
 */
#include "records/data_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel {
namespace {

constexpr std::uint32_t kCap = CDataList::kCapacity;

void PushCounting(CDataList& list, std::uint64_t from, std::uint64_t count) {
    std::vector<std::uint8_t> buf(4096);
    while (count > 0) {
        std::size_t n = count < buf.size() ? static_cast<std::size_t>(count) : buf.size();
        // Position p holds p * 7 mod 256, so position 16 holds 112. The pattern repeats every 256
        // bytes, so a shift by a multiple of 256 would go unnoticed here.
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((from + i) * 7);
        list.PushBytes(buf.data(), static_cast<int>(n));
        from += n;
        count -= n;
    }
}

TEST(CDataListTest, EmptyListHasNoLines) {
    CDataList list;
    std::uint8_t line[16];
    EXPECT_EQ(list.lineCount(), 0u);
    EXPECT_EQ(list.Line(0, line), -1);
}

TEST(CDataListTest, LastLineOfPartlyFilledListIsShort) {
    CDataList list;
    PushCounting(list, 0, 17);
    std::uint8_t line[16];
    EXPECT_EQ(list.lineCount(), 2u);
    EXPECT_EQ(list.Line(0, line), 16);
    EXPECT_EQ(line[0], 0);
    EXPECT_EQ(list.Line(1, line), 1);
    EXPECT_EQ(line[0], static_cast<std::uint8_t>(16 * 7));
    EXPECT_EQ(list.Line(2, line), -1);
}

TEST(CDataListTest, FullRingKeepsLineZeroWhole) {
    CDataList list;
    PushCounting(list, 0, kCap);
    EXPECT_EQ(list.lineCount(), 65536u);
    EXPECT_EQ(list.firstLine(), 0u);
    std::uint8_t line[16];
    // At exactly the capacity line 0 still holds 16 valid bytes: it is shown whole.
    EXPECT_EQ(list.Line(0, line), 16);
    EXPECT_EQ(line[1], 7);
    EXPECT_EQ(list.Line(65535, line), 16);
}

TEST(CDataListTest, OverwritingAByteMovesLineZeroByOneLine) {
    CDataList list;
    PushCounting(list, 0, kCap + 1);
    // One overwritten byte costs the oldest line all 16 of its bytes, since lines stay aligned to
    // 16. The count stays at 65536 because the wrapped byte opens a new line.
    EXPECT_EQ(list.firstLine(), 16u);
    EXPECT_EQ(list.lineCount(), 65536u);
    std::uint8_t line[16];
    ASSERT_EQ(list.Line(0, line), 16);
    EXPECT_EQ(line[0], static_cast<std::uint8_t>(16 * 7)) << "line 0 starts at ring offset 16";
    ASSERT_EQ(list.Line(65535, line), 1) << "newest line holds the one byte that wrapped";
    EXPECT_EQ(line[0], static_cast<std::uint8_t>(kCap * 7));
    EXPECT_EQ(list.Line(65536, line), -1);
}

TEST(CDataListTest, LongRunKeepsNewestMegabyteInOrder) {
    CDataList list;
    const std::uint64_t total = 3ull * kCap + 12345;
    PushCounting(list, 0, total);
    EXPECT_EQ(list.total(), total);
    std::uint32_t lines = list.lineCount();
    // Zero lines would make the unsigned lines - 1 below wrap around.
    ASSERT_GT(lines, 0u);
    std::uint8_t line[16];
    // Line 0 begins at the oldest whole line still present.
    std::uint64_t start = ((total - 1) / 16 + 1) * 16 - kCap;
    // With total 3158073, start is 2109504, which leaves 1048569 bytes: 65535 whole lines and a
    // last one of 9.
    ASSERT_EQ(list.Line(0, line), 16);
    EXPECT_EQ(line[0], static_cast<std::uint8_t>(start * 7));
    int lastLen = list.Line(lines - 1, line);
    EXPECT_EQ(start + (lines - 1) * 16ull + static_cast<std::uint64_t>(lastLen), total);
}

}  // namespace
}  // namespace ostrel
