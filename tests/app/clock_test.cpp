/*
 * Checks the conversion of a 32-bit millisecond stamp to local calendar time, with the clock's
 * origin set by each case, and that ClockMs() moves forward with real time.
 */
#include "app/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

struct TimeCase {
    LocalTime origin;
    std::uint32_t stamp;
    LocalTime expect;
};

class ClockMsToLocalTimeTest : public ::testing::TestWithParam<TimeCase> {};

bool Same(const LocalTime& a, const LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.millisecond == b.millisecond;
}

TEST_P(ClockMsToLocalTimeTest, AddsStampToOrigin) {
    const auto& c = GetParam();
    SetClockOriginForTest(LocalTimeToEpochMs(c.origin));
    LocalTime t = ClockMsToLocalTime(c.stamp);
    EXPECT_TRUE(Same(t, c.expect)) << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute
                                   << ":" << t.second << "." << t.millisecond;
}

// The cases exercise carries: 500000 ms is 8 min 20 s, so 02:52:02 becomes 03:00:22; 2028 has a 29
// February; the largest stamp, 4294967295 ms, is 49 days 17:02:47.295, which leads from 1 January
// to 19 February.
INSTANTIATE_TEST_SUITE_P(
    Stamps, ClockMsToLocalTimeTest,
    ::testing::Values(TimeCase{{2026, 12, 21, 2, 52, 2, 123}, 0, {2026, 12, 21, 2, 52, 2, 123}},
                      TimeCase{{2026, 12, 21, 2, 52, 2, 123}, 500000, {2026, 12, 21, 3, 0, 22, 123}},
                      TimeCase{{2026, 12, 31, 23, 59, 59, 999}, 1, {2027, 1, 1, 0, 0, 0, 0}},
                      TimeCase{{2028, 2, 28, 23, 0, 0, 0}, 3600000, {2028, 2, 29, 0, 0, 0, 0}},
                      TimeCase{{2026, 1, 1, 0, 0, 0, 0}, 0xFFFFFFFFu, {2026, 2, 19, 17, 2, 47, 295}}));

TEST(ClockMsTest, AdvancesMonotonically) {
    std::uint32_t a = ClockMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint32_t b = ClockMs();
    // The unsigned difference stays right across a wrap, and 15 leaves some slack under the 20 ms
    // slept.
    EXPECT_GE(b - a, 15u);
}

}  // namespace
}  // namespace ostrel
