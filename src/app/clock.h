// Console clock: milliseconds since the first reading, and its local calendar time.
#pragma once
#include <cstdint>

namespace ostrel {

// Unsigned 32-bit milliseconds since the clock's first reading (wraps after ~49.7 days).
using ClockMsValue = std::uint32_t;

// Local calendar time of a stamp.
struct LocalTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Reads the console clock. The first call (from any thread) fixes the origin: the
// steady clock's reading and the local wall-clock time at that moment.
std::uint32_t ClockMs();

// Local time of a stamp: the origin's local time plus the stamp in milliseconds, as naive
// local time (later changes of the system time or daylight saving are not followed).
LocalTime ClockMsToLocalTime(std::uint32_t stamp);

// The origin's local time in milliseconds of naive local time since 1970: the local time of
// stamp s is EpochMsToLocalTime(ClockOriginLocalMs() + s). Initialises the clock if needed.
std::int64_t ClockOriginLocalMs();

// Local time "now" from the system clock (used for file names, which follow the system time).
LocalTime SystemLocalTimeNow();

// Milliseconds of naive local time since 1970-01-01 00:00:00 and back.
std::int64_t LocalTimeToEpochMs(const LocalTime& t);
LocalTime EpochMsToLocalTime(std::int64_t ms);

// Tests: fix the clock's local origin (milliseconds of naive local time since 1970).
// Also initialises the clock if it was not read yet.
void SetClockOriginForTest(std::int64_t localEpochMs);

}  // namespace ostrel
