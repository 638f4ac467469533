#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "files.h"

namespace galvony {

// Dates as the library and the uploads list show them, always in English whatever the process's
// locale (Qt sets the locale from the environment, which would otherwise reach strftime).

// Days since 1970-01-01 of a calendar date.
std::int64_t civil_days(int year, int month, int day);

// The local date and time of a moment, in seconds since 1970 UTC.
LocalDateTime local_time_of(std::time_t seconds);

// "Today" (0 days back), "Yesterday" (1), the weekday name (2 to 6), else `older`.
std::string day_label(const LocalDateTime& date, const LocalDateTime& today, const std::string& older);

// "Mar" / "Tuesday" / "Tue".
std::string month_abbrev(int month);
std::string weekday_name(const LocalDateTime& date);
std::string weekday_abbrev(const LocalDateTime& date);

// "Mar 5 2024".
std::string date_month_day_year(const LocalDateTime& date);

// Minutes, ":" and two-digit seconds: 65 gives "1:05".
std::string minutes_seconds(std::uint64_t seconds);

}  // namespace galvony
