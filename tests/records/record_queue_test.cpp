/*
 * Exercises the ring of fixed-size log records: how a long payload is cut, which records stay
 * readable after a wrap, and how the global log view decides whether pushes are stored. Records
 * come back by display index, where 0 is the oldest still held, or by absolute counter, which
 * keeps growing. After a wrap the two numberings differ, so the wrap test reads through both.
 */
#include "records/record_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "records/event_text.h"
#include "support/core_env.h"

namespace ostrel {
namespace {

using testing::Val;

// Values count up and wrap after 255, so neighbouring bytes differ and a shifted copy would fail
// the memcmp below.
std::vector<std::uint8_t> Bytes(int n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + i);
    return v;
}

// The length includes the record header: 6 payload bytes give 16, and 54 fill the slot at 64. From
// 55 on the length stays 64 and the kind gains 0x1000, the mark of a cut record.
struct SizeCase {
    int bytes;
    std::uint32_t kind;
    std::uint16_t length;
};

class RecordSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RecordSizeTest, CutsPayloadAtFiftyFourBytes) {
    RecordQueue q(16);
    auto b = Bytes(GetParam().bytes);
    q.Push(kKindReceivedFrame, 77, b.data(), GetParam().bytes);
    RecordSlot s;
    ASSERT_TRUE(q.ReadDisplay(0, s));
    EXPECT_EQ(Val(s.kind), GetParam().kind);
    EXPECT_EQ(Val(s.length), GetParam().length);
    EXPECT_EQ(Val(s.stamp), 77u);
    int kept = s.length - kRecordHeaderSize;
    EXPECT_EQ(0, std::memcmp(s.payload, b.data(), static_cast<std::size_t>(kept)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordSizeTest,
                         ::testing::Values(SizeCase{6, 1, 16}, SizeCase{54, 1, 64}, SizeCase{55, 0x1001, 64},
                                           SizeCase{60, 0x1001, 64}, SizeCase{261, 0x1001, 64}));

// One push beyond capacity overwrites only record 0. Each payload carries its serial, so the last
// index must read the capacity itself.
TEST(RecordQueueTest, TrafficRingWrapsAfterCapacity) {
    RecordQueue q(RecordQueue::kTrafficCapacity);
    for (std::uint32_t i = 0; i < RecordQueue::kTrafficCapacity + 1; ++i) {
        std::uint8_t b[4];
        WriteU32(b, i);
        q.Push(kKindReceivedFrame, i, b, 4);
    }
    EXPECT_EQ(q.writeCount(), RecordQueue::kTrafficCapacity + 1u);
    EXPECT_EQ(q.heldCount(), RecordQueue::kTrafficCapacity);
    EXPECT_EQ(q.oldestSlot(), 1u);
    RecordSlot s;
    ASSERT_TRUE(ReadRecord(&q, 0, s));
    EXPECT_EQ(ReadU32(s.payload), 1u) << "display index 0 is the second frame ever received";
    ASSERT_TRUE(ReadRecord(&q, RecordQueue::kTrafficCapacity - 1, s));
    EXPECT_EQ(ReadU32(s.payload), RecordQueue::kTrafficCapacity);
    EXPECT_FALSE(ReadRecord(&q, RecordQueue::kTrafficCapacity, s));
    EXPECT_FALSE(q.ReadAbsolute(0, s)) << "overwritten record";
    EXPECT_TRUE(q.ReadAbsolute(1, s));
}

TEST(RecordQueueTest, PartlyFilledQueueHasRowsOnlyForWrittenRecords) {
    RecordQueue q(RecordQueue::kEventCapacity);
    for (int i = 0; i < 10; ++i) q.Push(kKindEvent, 0, nullptr, 0);
    RecordSlot s;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ReadRecord(&q, i, s)) << i;
    // Index 10 equals the number written, so it must fail although the ring still has slots there.
    EXPECT_FALSE(ReadRecord(&q, 10, s));
    EXPECT_FALSE(ReadRecord(&q, -1, s));
    EXPECT_FALSE(ReadRecord(nullptr, 0, s));
    EXPECT_FALSE(q.ReadAbsolute(10, s));
}

TEST(RecordQueueTest, QueueWithoutStorageIsEmpty) {
    RecordQueue q(0);
    EXPECT_FALSE(q.hasStorage());
    q.Push(kKindEvent, 0, nullptr, 0);
    RecordSlot s;
    EXPECT_FALSE(ReadRecord(&q, 0, s));
    EXPECT_EQ(q.heldCount(), 0u);
}

TEST(RecordQueueTest, PushesGoNowhereWithoutLogView) {
    testing::CoreEnv env;
    g_logView.store(nullptr);
    std::uint8_t frame[6] = {0x51, 0x4D, 0x66, 0, 0, 0};
    PushFrameRecord(frame, 6, 1);
    PushEvent(1, kEventUdpListening, 777);
    EXPECT_EQ(env.traffic.writeCount(), 0u);
    EXPECT_EQ(env.events.writeCount(), 0u);

    // Pushes made under the null view are dropped, not kept for later: the counts below are 1, not
    // 2.
    g_logView.store(&env.link);
    PushFrameRecord(frame, 6, 1);
    PushEvent(2, kEventUdpListening, 777);
    EXPECT_EQ(env.traffic.writeCount(), 1u);
    ASSERT_EQ(env.Events().size(), 1u);
    EXPECT_EQ(env.Events()[0].code, kEventUdpListening);
    EXPECT_EQ(env.Events()[0].value[0], 777);
    RecordSlot s;
    ASSERT_TRUE(ReadRecord(&env.events, 0, s));
    EXPECT_EQ(Val(s.kind), kKindEvent);
    EXPECT_EQ(Val(s.length), 30);
    EXPECT_EQ(Val(s.stamp), 2u);
}

}  // namespace
}  // namespace ostrel
