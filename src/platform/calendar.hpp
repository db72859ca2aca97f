// Civil date and time to seconds since 1970, for systems whose clock gives
// the date and the time of day (MS-DOS) rather than a count of seconds.
#pragma once

#include <array>
#include <cstdint>

namespace calendar {

// A moment on the proleptic Gregorian calendar, with no time zone and no
// leap seconds: each day has 86400 seconds.
struct civil_time {
    std::int32_t year;  // 1 or later
    std::int32_t month;  // 1 to 12
    std::int32_t day;  // 1 to the length of the month
    std::int32_t hour;
    std::int32_t minute;
    std::int32_t second;
};

constexpr bool is_leap_year(std::int32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days from 1970-01-01 to the first day of the year. Only 32-bit division
// is used, so that a 16-bit build needs no helpers from a runtime library.
constexpr std::int32_t days_before_year(std::int32_t year)
{
    constexpr std::int32_t days_from_year_1_to_1970 = 719162;
    const std::int32_t whole_years = year - 1;
    return whole_years * 365 + whole_years / 4 - whole_years / 100 + whole_years / 400
        - days_from_year_1_to_1970;
}

constexpr std::int32_t days_before_month(std::int32_t year, std::int32_t month)
{
    constexpr std::array<std::int32_t, 12> days_before_in_common_year{
        0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool after_a_leap_day = month > 2 && is_leap_year(year);
    return days_before_in_common_year[month - 1] + (after_a_leap_day ? 1 : 0);
}

constexpr std::int64_t seconds_since_1970(const civil_time& at)
{
    const std::int32_t days = days_before_year(at.year) + days_before_month(at.year, at.month) + at.day - 1;
    return static_cast<std::int64_t>(days) * 86400 + at.hour * 3600 + at.minute * 60 + at.second;
}

static_assert(seconds_since_1970({1970, 1, 1, 0, 0, 0}) == 0);
static_assert(seconds_since_1970({1980, 1, 1, 0, 0, 0}) == 315532800);  // where the DOS clock starts
static_assert(seconds_since_1970({2000, 3, 1, 0, 0, 0}) == 951868800);  // after a leap day of a 400th year
static_assert(seconds_since_1970({2038, 1, 19, 3, 14, 8}) == 2147483648);  // past 32 signed bits

}  // namespace calendar
