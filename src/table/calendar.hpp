// Calendar arithmetic of Arrow's typed times: days since 1970-01-01 and
// back (the fields that fill such columns: table/record_columns.hpp).
#pragma once

#include <cstdint>

#include "table/table.hpp"

namespace pelqo::table {

constexpr bool is_leap_year(std::int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : k_days[m - 1];
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar, counted
// in 400-year eras of 146097 days each; the year is taken to start on
// March 1st so that the leap day is the era-year's last day:
//   yoe  year of the era [0, 399]
//   doy  day of that March-based year [0, 365]; (153 * mp + 2) / 5 is the
//        number of days before month mp (March = 0) in a 31-30-31-30-31 pattern
//   doe  day of the era [0, 146096]
// 719468 is the day number of 1970-01-01 counted from 0000-03-01.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = m > 2 ? m - 3 : m + 9;
  const unsigned doy = (153 * mp + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The day (since 1970-01-01) of a time in seconds; floor division, so that
// a time before 1970 is on its own day too.
constexpr std::int64_t day_of_seconds(std::int64_t seconds) noexcept {
  return seconds / 86400 - (seconds % 86400 < 0);
}

// A calendar day of years 1 to 9999 (the range every consumer's date type
// can show), else false.
constexpr bool is_calendar_day(std::int64_t y, unsigned m, unsigned d) noexcept {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

}  // namespace pelqo::table

namespace pelqo::table {

struct civil_day {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, by the same March-based eras.
constexpr civil_day civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace pelqo::table
