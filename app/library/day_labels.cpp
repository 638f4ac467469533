/*
 * Turns calendar dates and second counts into the short texts shown to the user. Date arithmetic
 * goes through civil_days, which gives each date a serial number, so day differences and weekdays
 * need no special case at the end of a month or year. The names come from the fixed tables below,
 * indexed from zero.
 */
#include "day_labels.h"

#include <array>
#include <cstdio>

namespace galvony {
namespace {

constexpr std::array<const char*, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> k_weekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

int weekday_index(const LocalDateTime& date) {
    // 1970-01-01 was a Thursday.
    const std::int64_t days = civil_days(date.year, date.month, date.day);
    // The remainder of a negative number is negative or zero in C++, so 7 is added before the last
    // step. The 4 puts day 0 on Thursday: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
    return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

}  // namespace

std::int64_t civil_days(int year, int month, int day) {
    // Proleptic Gregorian calendar, counted in 400-year eras from March so leap days fall last.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    // Division truncates towards zero, so negative years are shifted to round down: year -1
    // belongs to era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m: 0
    // for March, 31 for April, 306 for January.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which
    // therefore comes out as 0.
    return era * 146097 + day_of_era - 719468;
}

LocalDateTime local_time_of(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string day_label(const LocalDateTime& date, const LocalDateTime& today, const std::string& older) {
    const std::int64_t days_back =
        civil_days(today.year, today.month, today.day) - civil_days(date.year, date.month, date.day);
    if (days_back == 0) return "Today";
    if (days_back == 1) return "Yesterday";
    // Stops at 6 because seven days back has today's weekday again. A date after today gives a
    // negative count and falls through to `older`.
    if (days_back >= 2 && days_back <= 6) return weekday_name(date);
    return older;
}

std::string month_abbrev(int month) { return month >= 1 && month <= 12 ? k_months[month - 1] : "?"; }

std::string weekday_name(const LocalDateTime& date) { return k_weekdays[weekday_index(date)]; }

std::string weekday_abbrev(const LocalDateTime& date) { return weekday_name(date).substr(0, 3); }

std::string date_month_day_year(const LocalDateTime& date) {
    return month_abbrev(date.month) + " " + std::to_string(date.day) + " " + std::to_string(date.year);
}

// Minutes do not roll over into hours: 3661 gives "61:01".
std::string minutes_seconds(std::uint64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02u", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
    return text;
}

}  // namespace galvony
