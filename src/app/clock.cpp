/*
 * Keeps time on the steady clock, so stamps do not jump when the system time changes, and turns
 * them into calendar time by plain arithmetic. Whichever call first reaches Origin() pairs a
 * steady reading with the local wall time; ClockMs() measures from the first, and
 * ClockMsToLocalTime() adds a stamp to the second. The two civil-date helpers are inverses that
 * carry the conversions between calendar fields and milliseconds.
 */
#include "app/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace ostrel {
namespace {

struct ClockOrigin {
    std::chrono::steady_clock::time_point start;
    std::atomic<std::int64_t> localEpochMs{0};
};

ClockOrigin& Origin() {
    // Function-local static: initialised exactly once, thread-safe.
    static ClockOrigin* origin = [] {
        // Never deleted, so the clock still works for code that runs during static destruction.
        auto* o = new ClockOrigin;
        o->start = std::chrono::steady_clock::now();
        LocalTime now = SystemLocalTimeNow();
        o->localEpochMs.store(LocalTimeToEpochMs(now), std::memory_order_relaxed);
        return o;
    }();
    return *origin;
}

// Days from civil date (proleptic Gregorian), after H. Hinnant's public-domain algorithm.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years start in March here, which puts the leap day last: 2024-02-29 becomes year 2023, day
    // 365 counted from 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

std::uint32_t ClockMs() {
    ClockOrigin& o = Origin();
    auto elapsed = std::chrono::steady_clock::now() - o.start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Wraps to 0 after 4294967295; unsigned subtraction of two stamps still gives the right gap
    // across one wrap.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

LocalTime ClockMsToLocalTime(std::uint32_t stamp) {
    // The sum is 64-bit and keeps the full date, but a stamp taken after ClockMs() wraps maps 2^32
    // ms too early.
    return EpochMsToLocalTime(Origin().localEpochMs.load(std::memory_order_relaxed) + stamp);
}

std::int64_t ClockOriginLocalMs() { return Origin().localEpochMs.load(std::memory_order_relaxed); }

LocalTime SystemLocalTimeNow() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(ms % 1000);
    return t;
}

std::int64_t LocalTimeToEpochMs(const LocalTime& t) {
    std::int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    return ((days * 24 + t.hour) * 60 + t.minute) * 60000LL + t.second * 1000LL + t.millisecond;
}

LocalTime EpochMsToLocalTime(std::int64_t ms) {
    // Rounds down for times before 1970, so the remainder is never negative: -1 ms gives day -1
    // and 86399999 ms, which is 23:59:59.999 on 1969-12-31.
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t rem = ms - days * 86400000;
    LocalTime t;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rem / 3600000);
    rem %= 3600000;
    t.minute = static_cast<int>(rem / 60000);
    rem %= 60000;
    t.second = static_cast<int>(rem / 1000);
    t.millisecond = static_cast<int>(rem % 1000);
    return t;
}

void SetClockOriginForTest(std::int64_t localEpochMs) {
    // Only the calendar side moves; the steady start stays, so ClockMs() is unaffected.
    Origin().localEpochMs.store(localEpochMs, std::memory_order_relaxed);
}

}  // namespace ostrel
