// The date arithmetic of the MS-DOS clock, against the C library's timegm,
// which counts the same UTC seconds by a different road.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/calendar.hpp"

namespace {

std::int64_t by_the_c_library(const calendar::civil_time& at)
{
    std::tm broken_down{};
    broken_down.tm_year = at.year - 1900;
    broken_down.tm_mon = at.month - 1;
    broken_down.tm_mday = at.day;
    broken_down.tm_hour = at.hour;
    broken_down.tm_min = at.minute;
    broken_down.tm_sec = at.second;
    return ::timegm(&broken_down);
}

std::string shown(const calendar::civil_time& at)
{
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", at.year, at.month, at.day, at.hour,
        at.minute, at.second);
    return text;
}

constexpr calendar::civil_time edges[] = {
    {1970, 1, 1, 0, 0, 0},
    {1979, 12, 31, 23, 59, 59},
    {1980, 1, 1, 0, 0, 0},  // the first day a DOS clock can show
    {1980, 2, 29, 12, 0, 0},
    {1980, 3, 1, 0, 0, 0},
    {1999, 12, 31, 23, 59, 59},
    {2000, 1, 1, 0, 0, 0},
    {2000, 2, 29, 23, 59, 59},  // a 400th year is a leap year
    {2000, 3, 1, 0, 0, 0},
    {2000, 12, 31, 23, 59, 59},  // day 366
    {2001, 1, 1, 0, 0, 0},
    {2023, 2, 28, 23, 59, 59},
    {2023, 3, 1, 0, 0, 0},
    {2024, 2, 29, 0, 0, 0},
    {2038, 1, 19, 3, 14, 7},  // the last second of a signed 32-bit count
    {2038, 1, 19, 3, 14, 8},
    {2099, 12, 31, 23, 59, 59},  // the last day DOS's date function gives
    {2100, 2, 28, 23, 59, 59},
    {2100, 3, 1, 0, 0, 0},  // a 100th year is not a leap year
    {2100, 12, 31, 23, 59, 59},  // day 365
    {2107, 12, 31, 23, 59, 59},  // the last date a DOS file can carry
};

class AtTheEdgeOfAYearMonthOrLeapDay : public ::testing::TestWithParam<calendar::civil_time> {};

TEST_P(AtTheEdgeOfAYearMonthOrLeapDay, AgreesWithTimegm)
{
    EXPECT_EQ(calendar::seconds_since_1970(GetParam()), by_the_c_library(GetParam())) << shown(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calendar, AtTheEdgeOfAYearMonthOrLeapDay, ::testing::ValuesIn(edges),
    [](const ::testing::TestParamInfo<calendar::civil_time>& row) {
        const calendar::civil_time& at = row.param;
        char name[80];
        std::snprintf(name, sizeof name, "On%04d_%02d_%02dAt%02d%02d%02d", at.year, at.month, at.day, at.hour,
            at.minute, at.second);
        return std::string(name);
    });

TEST(Calendar, AgreesWithTimegmOnTheLastSecondOfEveryMonthOfTheDosYears)
{
    // The last second of a month, found as one second before the first of
    // the next, so that every month length is checked and none restated.
    for (std::int32_t year = 1980; year <= 2107; ++year) {
        for (std::int32_t month = 1; month <= 12; ++month) {
            const calendar::civil_time first_of_next = month == 12 ? calendar::civil_time{year + 1, 1, 1, 0, 0, 0}
                                                                   : calendar::civil_time{year, month + 1, 1, 0, 0, 0};
            const std::int64_t last_second = by_the_c_library(first_of_next) - 1;
            std::tm broken_down{};
            const std::time_t t = last_second;
            ::gmtime_r(&t, &broken_down);
            const calendar::civil_time at{broken_down.tm_year + 1900, broken_down.tm_mon + 1, broken_down.tm_mday,
                broken_down.tm_hour, broken_down.tm_min, broken_down.tm_sec};
            ASSERT_EQ(at.month, month) << shown(at);
            EXPECT_EQ(calendar::seconds_since_1970(at), last_second) << shown(at);
        }
    }
}

}  // namespace
