/*
 * Converts between calendar fields and counts of days or microseconds since 1970 through
 * std::chrono's sys_days. Only is_valid_date() checks its input; the conversions back to counts
 * take the fields as given.
 */
#include "base/civil_time.h"

#include <chrono>

namespace tervald {

namespace ch = std::chrono;

namespace {

ch::year_month_day date_of(int year, int month, int day) {
  return ch::year{year} / ch::month{static_cast<unsigned>(month)} /
         ch::day{static_cast<unsigned>(day)};
}

}  // namespace

// The lower bounds are tested first because date_of() casts to unsigned, where a negative number
// would turn into a large one. 2023-02-29 fails in ok().
bool is_valid_date(int year, int month, int day) {
  return month >= 1 && day >= 1 && date_of(year, month, day).ok();
}

std::int64_t days_from_civil(int year, int month, int day) {
  return ch::sys_days{date_of(year, month, day)}.time_since_epoch().count();
}

CivilTime civil_from_micros(std::int64_t micros) {
  const ch::sys_time<ch::microseconds> t{ch::microseconds{micros}};
  // Floor rounds towards the past, so the time of day is never negative: -1 gives 1969-12-31
  // 23:59:59.999999, not a time on 1970-01-01.
  const ch::sys_days date = ch::floor<ch::days>(t);
  const ch::year_month_day ymd{date};
  const ch::hh_mm_ss<ch::microseconds> time{t - date};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())),
                   static_cast<int>(time.hours().count()),
                   static_cast<int>(time.minutes().count()),
                   static_cast<int>(time.seconds().count()),
                   static_cast<std::uint32_t>(time.subseconds().count())};
}

std::int64_t micros_from_civil(const CivilTime& c) {
  // The fields are summed as durations, so an excess carries over: 23:59:60 becomes 00:00:00 of
  // the next day.
  const ch::microseconds time_of_day = ch::hours{c.hour} + ch::minutes{c.minute} +
                                       ch::seconds{c.second} + ch::microseconds{c.micros};
  const ch::sys_days date{date_of(c.year, c.month, c.day)};
  return (date + time_of_day).time_since_epoch().count();
}

}  // namespace tervald
